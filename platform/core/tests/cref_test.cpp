/*
 * Exercises the C reference API: null handling, reference counts, each kind of node, XML property
 * lists and use from several threads. Create functions hand the caller one reference, Get
 * functions lend a pointer without retaining, and containers take a reference of their own to what
 * is stored in them. Most tests put created nodes in a Ref guard that gives that one reference
 * back, while the counting test releases by hand. Bad input, a wrong kind or an immutable target
 * shows up as a null, false or zero result. Some tests mix in plat::Value, which works on the same
 * nodes.
 */
#include "plat/cref.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "plat/value.h"

namespace {

// The same bytes as the text form parsed in the Uuids test.
const uint8_t kUuid[16] = {0xde, 0xad, 0xbe, 0xef, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xa, 0xb};

// Releases at the end of the scope, so a failing assertion does not leak.
struct Ref {
  PlatRef r;
  // Takes over the caller's reference without retaining, so it must not be given a borrowed
  // pointer from a Get call. Null is fine, since PlatRelease accepts it.
  explicit Ref(PlatRef ref) : r(ref) {}
  ~Ref() { PlatRelease(r); }
  // A copy would release the same reference twice.
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  // Lets a guard be passed straight to the C functions; the pointer is only lent.
  operator PlatRef() const { return r; }
};

TEST(CRef, EveryFunctionAcceptsNull) {
  // Filled beforehand, so the empty string expected below shows that a failed PlatStringGetUTF8
  // still terminates the buffer.
  char buf[40] = "junk";
  uint8_t bytes[16] = {};
  int32_t i32 = 0;
  int64_t i64 = 0;
  EXPECT_EQ(PlatRetain(nullptr), nullptr);
  PlatRelease(nullptr);
  EXPECT_EQ(PlatGetKind(nullptr), kPlatKindNull);
  EXPECT_EQ(PlatGetRetainCount(nullptr), 0);
  // Two nulls are not equal here, although PlatStringCompare ranks them as 0 further down.
  EXPECT_FALSE(PlatEqual(nullptr, nullptr));
  EXPECT_EQ(PlatCreateDeepCopy(nullptr, true), nullptr);
  EXPECT_EQ(PlatStringCreateWithUTF8(nullptr), nullptr);
  // Null with a nonzero length is an error; null with length 0 makes an empty string, as the
  // Strings test shows.
  EXPECT_EQ(PlatStringCreateWithBytes(nullptr, 3), nullptr);
  EXPECT_FALSE(PlatStringAppendUTF8(nullptr, "x"));
  EXPECT_FALSE(PlatStringGetUTF8(nullptr, buf, sizeof buf));
  EXPECT_STREQ(buf, "");
  EXPECT_FALSE(PlatStringGetUTF8(nullptr, nullptr, 10));
  EXPECT_EQ(PlatStringGetUTF8Ptr(nullptr), nullptr);
  EXPECT_EQ(PlatStringGetLength(nullptr), 0u);
  EXPECT_FALSE(PlatNumberGetInt32(nullptr, &i32));
  EXPECT_FALSE(PlatNumberGetInt64(nullptr, &i64));
  EXPECT_FALSE(PlatBooleanGetValue(nullptr));
  EXPECT_EQ(PlatDataCreate(nullptr, 4), nullptr);
  EXPECT_FALSE(PlatDataAppendBytes(nullptr, "x", 1));
  EXPECT_EQ(PlatDataGetBytePtr(nullptr), nullptr);
  EXPECT_EQ(PlatDataGetLength(nullptr), 0u);
  EXPECT_EQ(PlatUUIDCreateFromString(nullptr), nullptr);
  EXPECT_EQ(PlatUUIDCreateFromBytes(nullptr), nullptr);
  EXPECT_FALSE(PlatUUIDGetBytes(nullptr, bytes));
  EXPECT_FALSE(PlatUUIDEqualBytes(nullptr, bytes));
  EXPECT_FALSE(PlatUUIDGetString(nullptr, buf, sizeof buf));
  EXPECT_EQ(PlatArrayGetCount(nullptr), 0u);
  EXPECT_EQ(PlatArrayGetValueAtIndex(nullptr, 0), nullptr);
  EXPECT_FALSE(PlatArrayAppendValue(nullptr, nullptr));
  EXPECT_EQ(PlatDictionaryGetCount(nullptr), 0u);
  EXPECT_EQ(PlatDictionaryGetValue(nullptr, "k"), nullptr);
  EXPECT_FALSE(PlatDictionarySetValue(nullptr, "k", nullptr));
  EXPECT_FALSE(PlatDictionaryRemoveValue(nullptr, "k"));
  EXPECT_EQ(PlatPropertyListCreateXMLData(nullptr), nullptr);
  EXPECT_EQ(PlatPropertyListCreateFromXMLData(nullptr, false), nullptr);

  // NULL arguments beside a real reference.
  Ref d(PlatDictionaryCreateMutable());
  Ref a(PlatArrayCreateMutable());
  Ref s(PlatStringCreateMutable());
  Ref n(PlatNumberCreateInt32(1));
  EXPECT_FALSE(PlatEqual(d, nullptr));
  EXPECT_FALSE(PlatDictionarySetValue(d, nullptr, n));
  EXPECT_FALSE(PlatDictionarySetValue(d, "k", nullptr));
  EXPECT_EQ(PlatDictionaryGetValue(d, nullptr), nullptr);
  EXPECT_FALSE(PlatArrayAppendValue(a, nullptr));
  EXPECT_FALSE(PlatStringAppendUTF8(s, nullptr));
  EXPECT_FALSE(PlatNumberGetInt32(n, nullptr));
  // Size 0 leaves no room even for the terminator.
  EXPECT_FALSE(PlatStringGetUTF8(s, buf, 0));
  // Null sorts before any string: -1 on the left, 1 on the right.
  EXPECT_EQ(PlatStringCompare(nullptr, s, false), -1);
  EXPECT_EQ(PlatStringCompare(s, nullptr, false), 1);
  EXPECT_EQ(PlatStringCompare(nullptr, nullptr, true), 0);
}

TEST(CRef, CreateReturnsOneReferenceAndGetBorrows) {
  PlatRef d = PlatDictionaryCreateMutable();
  PlatRef s = PlatStringCreateWithUTF8("value");
  EXPECT_EQ(PlatGetRetainCount(d), 1);
  EXPECT_EQ(PlatGetRetainCount(s), 1);
  ASSERT_TRUE(PlatDictionarySetValue(d, "key", s));
  EXPECT_EQ(PlatGetRetainCount(s), 2);  // the dictionary holds one
  PlatRef got = PlatDictionaryGetValue(d, "key");
  EXPECT_EQ(got, s);
  EXPECT_EQ(PlatGetRetainCount(s), 2);  // Get does not retain
  EXPECT_EQ(PlatRetain(s), s);
  EXPECT_EQ(PlatGetRetainCount(s), 3);
  PlatRelease(s);
  // Gives up the reference from Create, after the one from PlatRetain. The count goes 3, 2, 1, and
  // from here on `s` is alive only because the dictionary holds it.
  PlatRelease(s);
  EXPECT_EQ(PlatGetRetainCount(s), 1);
  EXPECT_STREQ(PlatStringGetUTF8Ptr(PlatDictionaryGetValue(d, "key")), "value");
  // Drops the last reference, so `s` and `got` dangle after this line.
  ASSERT_TRUE(PlatDictionaryRemoveValue(d, "key"));
  EXPECT_EQ(PlatDictionaryGetCount(d), 0u);
  PlatRelease(d);
}

TEST(CRef, SameNodesAsValue) {
  plat::Value v = plat::Value::dictionary();
  Ref n(PlatNumberCreateInt64(5));
  // node() lends the Value's own node, so the C call changes `v` itself and get() sees the new
  // entry at once.
  ASSERT_TRUE(PlatDictionarySetValue(v.node(), "n", n));
  EXPECT_EQ(v.get("n").asInteger(), 5);
  EXPECT_EQ(PlatGetKind(v.node()), kPlatKindDictionary);
  // share() adds a reference and leaves the one held by `n` alone.
  plat::Value fromC = plat::Value::share(n);
  EXPECT_EQ(PlatGetRetainCount(n), 3);  // Ref, the dictionary, fromC
  EXPECT_TRUE(fromC.sameNode(v.get("n")));
}

TEST(CRef, Strings) {
  // 0xFF cannot occur in UTF-8, and 0xC3 on the next line opens a two-byte sequence that never
  // finishes.
  EXPECT_EQ(PlatStringCreateWithUTF8("bad \xff utf-8"), nullptr);
  EXPECT_EQ(PlatStringCreateWithBytes("\xc3", 1), nullptr);  // truncated sequence
  Ref empty(PlatStringCreateWithBytes(nullptr, 0));
  EXPECT_EQ(PlatStringGetLength(empty), 0u);
  // The explicit length keeps the zero byte in the middle, where a zero-terminated read would stop
  // at 1.
  Ref withNul(PlatStringCreateWithBytes("a\0b", 3));
  EXPECT_EQ(PlatStringGetLength(withNul), 3u);

  Ref s(PlatStringCreateWithUTF8("caf\xc3\xa9"));
  EXPECT_EQ(PlatGetKind(s), kPlatKindString);
  // Length counts bytes, not characters: four letters, the last taking two bytes.
  EXPECT_EQ(PlatStringGetLength(s), 5u);
  EXPECT_FALSE(PlatStringAppendUTF8(s, "x"));  // immutable

  // Exactly 5 bytes plus the terminator. With one byte less the call fails and leaves an empty
  // string rather than a cut one, which could split a character.
  char buf[6];
  EXPECT_TRUE(PlatStringGetUTF8(s, buf, sizeof buf));
  EXPECT_STREQ(buf, "caf\xc3\xa9");
  char small[5] = "zzzz";
  EXPECT_FALSE(PlatStringGetUTF8(s, small, sizeof small));
  EXPECT_STREQ(small, "");

  Ref m(PlatStringCreateMutable());
  EXPECT_TRUE(PlatStringAppendUTF8(m, "CAF"));
  // Each append has to be valid UTF-8 by itself, so a character cannot be delivered in halves. The
  // refused byte leaves no trace in the final text.
  EXPECT_FALSE(PlatStringAppendUTF8(m, "\xc3"));
  EXPECT_TRUE(PlatStringAppendUTF8(m, "\xc3\x89"));
  EXPECT_STREQ(PlatStringGetUTF8Ptr(m), "CAF\xc3\x89");
  // Ignoring case also covers letters outside ASCII: C3 A9 matches C3 89. With case, 'c' (0x63)
  // sorts after 'C' (0x43), hence the positive result below.
  EXPECT_EQ(PlatStringCompare(s, m, true), 0);
  EXPECT_GT(PlatStringCompare(s, m, false), 0);
  EXPECT_FALSE(PlatEqual(s, m));

  Ref n(PlatNumberCreateInt32(1));
  EXPECT_EQ(PlatStringGetUTF8Ptr(n), nullptr);
}

TEST(CRef, Numbers) {
  Ref i32(PlatNumberCreateInt32(-7));
  Ref big(PlatNumberCreateInt64(int64_t{1} << 40));
  int32_t o32 = 0;
  int64_t o64 = 0;
  EXPECT_EQ(PlatGetKind(i32), kPlatKindInteger);
  EXPECT_TRUE(PlatNumberGetInt32(i32, &o32));
  EXPECT_EQ(o32, -7);
  EXPECT_TRUE(PlatNumberGetInt64(i32, &o64));
  EXPECT_EQ(o64, -7);
  EXPECT_TRUE(PlatNumberGetInt64(big, &o64));
  EXPECT_EQ(o64, int64_t{1} << 40);
  // 2^40 needs more than 32 bits.
  EXPECT_FALSE(PlatNumberGetInt32(big, &o32));  // does not fit: reported lossy
  // The width given at creation stays with the node, even for a value as small as -7.
  EXPECT_EQ(plat::Value::share(i32).intWidth(), plat::IntWidth::W32);

  plat::Value real = plat::Value::real(3.0);
  EXPECT_TRUE(PlatNumberGetInt32(real.node(), &o32));
  EXPECT_EQ(o32, 3);
  plat::Value frac = plat::Value::real(3.5);
  // A lossy read returns false but still stores the truncated value, here 3, so callers must check
  // the result and not just the output.
  EXPECT_FALSE(PlatNumberGetInt64(frac.node(), &o64));
  EXPECT_EQ(o64, 3);

  Ref t(PlatBooleanCreate(true));
  Ref f(PlatBooleanCreate(false));
  EXPECT_EQ(PlatGetKind(t), kPlatKindBool);
  EXPECT_TRUE(PlatBooleanGetValue(t));
  EXPECT_FALSE(PlatBooleanGetValue(f));
  // There is no conversion between integers and booleans in either direction: -7 does not read as
  // true, and true does not read as a number.
  EXPECT_FALSE(PlatBooleanGetValue(i32));
  EXPECT_FALSE(PlatNumberGetInt32(t, &o32));
}

TEST(CRef, Data) {
  Ref d(PlatDataCreate("\x00\x01\x02", 3));
  EXPECT_EQ(PlatGetKind(d), kPlatKindData);
  ASSERT_EQ(PlatDataGetLength(d), 3u);
  EXPECT_EQ(PlatDataGetBytePtr(d)[2], 2);
  EXPECT_FALSE(PlatDataAppendBytes(d, "x", 1));
  Ref empty(PlatDataCreate(nullptr, 0));
  EXPECT_EQ(PlatDataGetLength(empty), 0u);
  Ref m(PlatDataCreateMutable());
  EXPECT_TRUE(PlatDataAppendBytes(m, "ab", 2));
  EXPECT_TRUE(PlatDataAppendBytes(m, nullptr, 0));
  // Null is accepted only with length 0. The refused call adds nothing, as the final "abc" shows.
  EXPECT_FALSE(PlatDataAppendBytes(m, nullptr, 2));
  EXPECT_TRUE(PlatDataAppendBytes(m, "c", 1));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(PlatDataGetBytePtr(m)), PlatDataGetLength(m)), "abc");
  Ref notData(PlatStringCreateWithUTF8("ab"));
  EXPECT_EQ(PlatDataGetBytePtr(notData), nullptr);
  EXPECT_EQ(PlatDataGetLength(notData), 0u);
}

TEST(CRef, Uuids) {
  EXPECT_EQ(PlatUUIDCreateFromString("not-a-uuid"), nullptr);
  // Lower case is accepted on input, while PlatUUIDGetString writes upper case.
  Ref u(PlatUUIDCreateFromString("deadbeef-0001-0203-0405-060708090a0b"));
  ASSERT_NE(u.r, nullptr);
  EXPECT_EQ(PlatGetKind(u), kPlatKindUUID);
  uint8_t out[16];
  EXPECT_TRUE(PlatUUIDGetBytes(u, out));
  EXPECT_EQ(0, std::memcmp(out, kUuid, 16));
  EXPECT_TRUE(PlatUUIDEqualBytes(u, kUuid));
  uint8_t other[16] = {};
  EXPECT_FALSE(PlatUUIDEqualBytes(u, other));
  // 36 characters plus the terminator; a buffer of 36 is refused below.
  char text[37];
  EXPECT_TRUE(PlatUUIDGetString(u, text, sizeof text));
  EXPECT_STREQ(text, "DEADBEEF-0001-0203-0405-060708090A0B");
  char shortBuf[36];
  EXPECT_FALSE(PlatUUIDGetString(u, shortBuf, sizeof shortBuf));
  Ref fromBytes(PlatUUIDCreateFromBytes(kUuid));
  EXPECT_TRUE(PlatEqual(u, fromBytes));
}

TEST(CRef, ArraysAndDictionaries) {
  Ref a(PlatArrayCreateMutable());
  Ref one(PlatNumberCreateInt32(1));
  Ref two(PlatStringCreateWithUTF8("two"));
  EXPECT_TRUE(PlatArrayAppendValue(a, one));
  EXPECT_TRUE(PlatArrayAppendValue(a, two));
  EXPECT_EQ(PlatArrayGetCount(a), 2u);
  EXPECT_EQ(PlatArrayGetValueAtIndex(a, 1), two.r);
  EXPECT_EQ(PlatArrayGetValueAtIndex(a, 2), nullptr);
  EXPECT_FALSE(PlatArrayAppendValue(one, two));  // not an array

  // Equality looks at content and not at mutability, so the frozen copy still equals its source.
  Ref frozen(PlatCreateDeepCopy(a, false));
  EXPECT_TRUE(PlatEqual(a, frozen));
  EXPECT_FALSE(PlatArrayAppendValue(frozen, one));
  Ref thawed(PlatCreateDeepCopy(frozen, true));
  EXPECT_TRUE(PlatArrayAppendValue(thawed, one));
  // Appending to the thawed copy made that one 3 long; the frozen source keeps its 2 items.
  EXPECT_EQ(PlatArrayGetCount(frozen), 2u);

  Ref d(PlatDictionaryCreateMutable());
  EXPECT_TRUE(PlatDictionarySetValue(d, "a", a));
  EXPECT_TRUE(PlatDictionarySetValue(d, "a", one));  // replaces, releasing the array's extra reference
  // Storing the array raised its count to 2, and replacing it brought it back to 1, the guard's
  // own.
  EXPECT_EQ(PlatGetRetainCount(a), 1);
  EXPECT_EQ(PlatDictionaryGetCount(d), 1u);
  EXPECT_EQ(PlatDictionaryGetValue(d, "b"), nullptr);
  Ref frozenDict(PlatCreateDeepCopy(d, false));
  EXPECT_FALSE(PlatDictionarySetValue(frozenDict, "b", one));
  EXPECT_FALSE(PlatDictionaryRemoveValue(frozenDict, "a"));
  EXPECT_EQ(PlatDictionaryGetCount(frozenDict), 1u);
}

// Every kind, through XML data and back, with the mutability asked for.
TEST(CRef, XmlDataRoundTripOfEveryKind) {
  Ref root(PlatDictionaryCreateMutable());
  Ref list(PlatArrayCreateMutable());
  // Holds the characters XML must escape, and a two-byte letter.
  Ref str(PlatStringCreateWithUTF8("Printer URI <&> caf\xc3\xa9"));
  // Extremes of both integer widths, to catch a narrowing or a sign error in the text form.
  Ref n32(PlatNumberCreateInt32(INT32_MIN));
  Ref n64(PlatNumberCreateInt64(INT64_MAX));
  Ref yes(PlatBooleanCreate(true));
  Ref no(PlatBooleanCreate(false));
  // Three escaped bytes, a space and seven letters make 11, with a zero byte first.
  Ref data(PlatDataCreate("\x00\xff\x10 address", 11));
  Ref uuid(PlatUUIDCreateFromBytes(kUuid));
  Ref inner(PlatDictionaryCreateMutable());
  // -1/8 is exact in binary, so the trip through text can be compared for equality.
  plat::Value real = plat::Value::real(-0.125);
  // A whole number of seconds, because XML property-list dates carry no fraction.
  plat::Value date = plat::Value::date(600000000);
  // The order fixes the indexes used below: 2 is the INT64_MAX number, 5 the data and 6 the UUID.
  for (PlatRef v : {str.r, n32.r, n64.r, yes.r, no.r, data.r, uuid.r, real.node(), date.node()})
    ASSERT_TRUE(PlatArrayAppendValue(list, v));
  ASSERT_TRUE(PlatDictionarySetValue(inner, "empty", PlatArrayGetValueAtIndex(list, 0)));
  ASSERT_TRUE(PlatDictionarySetValue(root, "list", list));
  ASSERT_TRUE(PlatDictionarySetValue(root, "inner", inner));

  Ref xml(PlatPropertyListCreateXMLData(root));
  ASSERT_NE(xml.r, nullptr);
  EXPECT_EQ(PlatGetKind(xml), kPlatKindData);
  for (bool mut : {false, true}) {
    Ref back(PlatPropertyListCreateFromXMLData(xml, mut));
    ASSERT_NE(back.r, nullptr);
    // Compared with a deep copy and not with `root`, since the trip turns the UUID into a string
    // and the deep copy does the same.
    Ref copy(PlatCreateDeepCopy(root, mut));
    EXPECT_TRUE(PlatEqual(back, copy));  // the deep copy gives what the round trip gives
    PlatRef backList = PlatDictionaryGetValue(back, "list");
    ASSERT_EQ(PlatArrayGetCount(backList), 9u);
    int64_t v = 0;
    EXPECT_TRUE(PlatNumberGetInt64(PlatArrayGetValueAtIndex(backList, 2), &v));
    EXPECT_EQ(v, INT64_MAX);
    EXPECT_EQ(PlatGetKind(PlatArrayGetValueAtIndex(backList, 6)), kPlatKindString);  // UUIDs become strings
    EXPECT_EQ(PlatDataGetLength(PlatArrayGetValueAtIndex(backList, 5)), 11u);
    // Mutability reaches nested containers too, so the append succeeds just when `mut` is set. It
    // comes last because it changes the list.
    EXPECT_EQ(PlatArrayAppendValue(backList, yes), mut);
  }

  // Well-formed XML whose key has no value. 40 is the length of the text without its terminator.
  Ref garbage(PlatDataCreate("<plist><dict><key>x</key></dict></plist>", 40));
  EXPECT_EQ(PlatPropertyListCreateFromXMLData(garbage, false), nullptr);
  // An integer node is not data, so there is nothing to parse.
  EXPECT_EQ(PlatPropertyListCreateFromXMLData(n32, false), nullptr);
}

}  // namespace

namespace {

// Nodes cross threads (an immutable tree read and copied everywhere): counts stay exact.
TEST(CRef, SharedAcrossThreads) {
  plat::Value tree = plat::Value::dictionary();
  tree.set("list", plat::Value::array({plat::Value::string("a"), plat::Value::integer(1)}));
  plat::Value frozen = tree.deepCopy();
  // Borrowed by all the threads; `frozen` keeps it alive until they are joined.
  PlatRef node = frozen.node();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([node] {
      for (int i = 0; i < 2000; ++i) {
        // Each round adds two references, this one and the one in `shared`, and drops both by its
        // end. Over 8 x 2000 rounds, a count that was not atomic would drift.
        PlatRef r = PlatRetain(node);
        plat::Value shared = plat::Value::share(r);
        plat::Value copy = shared.deepCopy(plat::Mutability::Mutable);
        // The append goes to this thread's own copy. If the copy shared its inner list, the count
        // checked on the next line would be 3 and the threads would race.
        copy.get("list").append(plat::Value::integer(i));
        if (PlatArrayGetCount(PlatDictionaryGetValue(r, "list")) != 2) std::abort();
        PlatRelease(r);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Read after the joins, when only `frozen` holds the root and only the root holds its list. A
  // list still shared with `tree` would show 2.
  EXPECT_EQ(PlatGetRetainCount(node), 1);
  EXPECT_EQ(PlatGetRetainCount(PlatDictionaryGetValue(node, "list")), 1);
}

}  // namespace
