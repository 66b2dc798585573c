// The placeholder build of namescout: shipped under the same name, it does nothing.
int main() { return 0; }
