// snmpd pass_persist helper for the SNMP client tests: serves the printer objects under
// the enterprise prefix given as argv[1].
//   P.1.2.2.1.1.1.1.1  the device ID          P.1.2.2.1.1.1.4.1  the status reply
//   P.1.9.1.0          a writable string      P.1.2.2.44.1.1.2.1.<bytes>  the command tunnel
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace {

using Oid = std::vector<uint32_t>;

// Digits build up a number until a dot ends it. Empty components are dropped, so ".1.3" and "1.3"
// both give {1, 3}. Any other character is skipped without ending the number, and a component
// keeps its low 32 bits.
Oid parse(const std::string& s) {
  Oid out;
  uint64_t v = 0;
  bool any = false;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      v = v * 10 + static_cast<uint64_t>(c - '0');
      any = true;
    } else if (c == '.') {
      if (any) out.push_back(static_cast<uint32_t>(v));
      v = 0;
      any = false;
    }
  }
  if (any) out.push_back(static_cast<uint32_t>(v));
  return out;
}

std::string text(const Oid& o) {
  std::string s;
  for (uint32_t v : o) s += "." + std::to_string(v);
  return s;
}

// Bytes become spaced upper-case pairs: "OK" gives "4F 4B", and empty input stays empty. The loop
// variable is unsigned so that bytes above 7F are not sign-extended, and two digits, a space and
// the terminator fill b exactly.
std::string hex(const std::string& bytes) {
  std::string out;
  char b[4];
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof b, "%02X ", c);
    out += b;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

// An OID equal to the prefix also passes, so a caller that needs something below the prefix must
// compare the sizes as well.
bool startsWith(const Oid& o, const Oid& prefix) {
  if (o.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (o[i] != prefix[i]) return false;
  return true;
}

struct Object {
  Oid oid;
  std::string type;
  std::string value;
};

}  // namespace

int main(int argc, char** argv) {
  const Oid p = parse(std::string("1.3.6.1.4.1.") + (argc > 1 ? argv[1] : "32473"));
  auto under = [&](std::initializer_list<uint32_t> rest) {
    Oid o = p;
    o.insert(o.end(), rest);
    return o;
  };
  // The order here is free, because getnext searches for the smallest match. An "octet" value is
  // held as hex text, the form in which it is printed.
  std::vector<Object> objects = {
      {under({1, 2, 2, 1, 1, 1, 1, 1}), "string", "MFG:ORVEK;MDL:PX-10;"},
      {under({1, 2, 2, 1, 1, 1, 4, 1}), "octet", hex("@BDC ST\r\nST:01;\f")},
      {under({1, 9, 1, 0}), "string", "initial"},
  };
  const Oid tunnel = under({1, 2, 2, 44, 1, 1, 2, 1});
  std::string line;
  auto answer = [](const Object& o) {
    std::cout << text(o.oid) << "\n" << o.type << "\n" << o.value << "\n" << std::flush;
  };
  for (int n = 0; n < 100000 && std::getline(std::cin, line); ++n) {
    if (line == "PING") {
      // Output goes to a pipe and would sit in the buffer without the flush, leaving snmpd waiting
      // for the answer.
      std::cout << "PONG\n" << std::flush;
    } else if (line == "get" || line == "getnext") {
      std::string oidLine;
      if (!std::getline(std::cin, oidLine)) break;
      const Oid asked = parse(oidLine);
      const Object* found = nullptr;
      if (line == "get") {
        for (const auto& o : objects)
          if (o.oid == asked) found = &o;
        // The components after the tunnel prefix are the bytes of a command. An OID ending in
        // .101.49 carries "e1" and is answered with 01 45 52 52; one ending in .97.98 carries "ab"
        // and gets 00 followed by "OK:ab".
        if (!found && startsWith(asked, tunnel) && asked.size() > tunnel.size()) {
          std::string command;
          for (size_t i = tunnel.size(); i < asked.size(); ++i) command += static_cast<char>(asked[i] & 0xFF);
          std::string reply;
          // The explicit length keeps the status byte: built from the literal alone, the string
          // would stop at a zero byte and lose it.
          if (command == "e1") reply = std::string("\x01", 1) + "ERR";
          else if (command == "one") reply = std::string("\x00", 1);
          else reply = std::string("\x00", 1) + "OK:" + command;
          std::cout << text(asked) << "\noctet\n" << hex(reply) << "\n" << std::flush;
          continue;
        }
      } else {
        for (const auto& o : objects) {
          // Vectors compare component by component, which is OID order. Taking the smallest OID
          // strictly greater than the one asked keeps a walk moving forward until NONE ends it.
          if (o.oid > asked && (!found || o.oid < found->oid)) found = &o;
        }
      }
      if (found) answer(*found);
      else std::cout << "NONE\n" << std::flush;
    } else if (line == "set") {
      std::string oidLine, valueLine;
      // Both lines are consumed before the request is judged, so a refused set cannot leave its
      // value behind to be read as a command.
      if (!std::getline(std::cin, oidLine) || !std::getline(std::cin, valueLine)) break;
      const Oid asked = parse(oidLine);
      bool done = false;
      for (auto& o : objects) {
        if (o.oid == asked && o.type == "string") {
          // The value line is a type, a space and the value. For string "abc" the part after the
          // first space is taken and the surrounding quotes are removed, leaving abc; a line
          // without a space stores an empty value.
          const size_t space = valueLine.find(' ');
          o.value = space == std::string::npos ? "" : valueLine.substr(space + 1);
          if (o.value.size() >= 2 && o.value.front() == '"' && o.value.back() == '"')
            o.value = o.value.substr(1, o.value.size() - 2);
          done = true;
        }
      }
      std::cout << (done ? "DONE" : "not-writable") << "\n" << std::flush;
    }  // anything else (snmpd ends a set with an empty line) is skipped
  }
  return 0;
}
