/*
 * Exercises plat::Value, a small handle onto a shared node. Copying a handle shares the node, so a
 * change through one is seen through the others, while deepCopy builds separate nodes down to a
 * depth bound. The tests cover typed reads, the mutators and the mutability they depend on,
 * comparison by contents, and agreement between deepCopy and a write and parse as an XML property
 * list. Two tests build extreme shapes, a very deep chain and arrays that hold themselves, to show
 * that comparing, copying, writing and freeing come to an end.
 */
#include "plat/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "plat/plist.h"

using plat::IntWidth;
using plat::Mutability;
using plat::Value;
using plat::ValueKind;

namespace {

// The same sixteen bytes as the text form used in the Uuids test, so the parsed and the raw value
// can be compared.
const uint8_t kUuid[16] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0,
                           0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

// Reduces the result to success or failure, for the deep tree where neither the text nor the error
// is of interest.
bool writePlistOk(const Value& v) { return plat::writePlist(v).ok(); }

// One value of every kind, nested, with mutable and immutable parts.
Value sampleTree() {
  // array() and dictionary() without contents are mutable, which the calls below depend on. The
  // narrow integers, the mutable string and the UUID are there because deepCopy turns them into
  // other forms.
  Value inner = Value::array();
  inner.append(Value::integer(7, IntWidth::W16));
  inner.append(Value::string("mutable", Mutability::Mutable));
  inner.append(Value::uuid(kUuid));
  Value d = Value::dictionary();
  d.set("bool", Value::boolean(true));
  d.set("int", Value::integer(-42, IntWidth::W32));
  d.set("real", Value::real(2.5));
  d.set("string", Value::string("caf\xc3\xa9 & <tags>"));
  // The length is given because the data starts with a zero byte, which would otherwise end the
  // text at once.
  d.set("data", Value::data(std::string_view("\x00\x01\xff", 3)));
  d.set("date", Value::date(86400.0 * 365 + 0.75));  // XML keeps whole seconds
  // Stores the handle and not a copy, so tests can later reach this array through get("array") and
  // change it in place.
  d.set("array", inner);
  // A dictionary built from a list of entries is immutable by default, unlike the one around it.
  d.set("dict", Value::dictionary({{"k", Value::string("v")}}));
  return d;
}

TEST(Value, KindsAndTypedReads) {
  EXPECT_EQ(Value().kind(), ValueKind::Null);
  EXPECT_FALSE(Value());
  EXPECT_EQ(Value::boolean(false).asBool(), false);
  EXPECT_EQ(Value::integer(5).asInteger(), 5);
  EXPECT_EQ(Value::integer(5).asReal(), 5.0);
  EXPECT_EQ(Value::real(1.5).asReal(), 1.5);
  // An integer can be read as a real, but not the other way round, and text is not parsed as a
  // number.
  EXPECT_FALSE(Value::real(1.5).asInteger());
  EXPECT_FALSE(Value::string("1").asInteger());
  EXPECT_EQ(Value::date(12.5).asDate(), 12.5);
  EXPECT_FALSE(Value::real(12.5).asDate());
  EXPECT_EQ(Value::string("abc").str(), "abc");
  EXPECT_EQ(Value::string("abc").size(), 3u);
  EXPECT_EQ(Value::data(std::string_view("xy")).bytes().size(), 2u);
  // Asking for the wrong kind gives an empty result instead of an error, and an index or key that
  // is not there gives a null Value. Callers can therefore chain reads without checking each step.
  EXPECT_TRUE(Value::integer(1).str().empty());
  EXPECT_TRUE(Value::string("x").items().empty());
  EXPECT_TRUE(Value::integer(1).entries().empty());
  EXPECT_TRUE(Value::array().at(3).isNull());
  EXPECT_TRUE(Value::dictionary().get("missing").isNull());
}

TEST(Value, IntegerWidthsNarrowAsTheirCType) {
  // Keeps the low eight bits: 300 - 256 = 44. In the same way 0x100000001 keeps its low 32 bits
  // and becomes 1.
  EXPECT_EQ(Value::integer(300, IntWidth::W8).asInteger(), 44);
  EXPECT_EQ(Value::integer(-1, IntWidth::W16).asInteger(), -1);
  EXPECT_EQ(Value::integer(0x1'0000'0001, IntWidth::W32).asInteger(), 1);
  EXPECT_EQ(Value::integer(5, IntWidth::W16).intWidth(), IntWidth::W16);
  // A value that is not an integer reports the widest width.
  EXPECT_EQ(Value::string("5").intWidth(), IntWidth::W64);
}

TEST(Value, Uuids) {
  Value u = Value::uuidFromString("12345678-9abc-DEF0-0123-456789abcdef");
  ASSERT_EQ(u.kind(), ValueKind::UUID);
  // Either case is accepted on input, but the output is in capitals.
  EXPECT_EQ(u.uuidString(), "12345678-9ABC-DEF0-0123-456789ABCDEF");
  EXPECT_EQ(0, std::memcmp(u.uuidBytes(), kUuid, 16));
  EXPECT_EQ(u, Value::uuid(kUuid));
  // The fourth string has the right length of 36 with its hyphens in the wrong places, so checking
  // the length alone would not reject it. The others are empty, one digit short, one digit long,
  // end in a letter that is not hex, or stand in braces.
  for (const char* bad : {"", "12345678-9abc-def0-0123-456789abcde", "12345678-9abc-def0-0123-456789abcdefa",
                          "123456789abc-def0-0123-456789abcdef-", "12345678-9abc-def0-0123-456789abcdeg",
                          "{12345678-9abc-def0-0123-456789abcde}"})
    EXPECT_TRUE(Value::uuidFromString(bad).isNull()) << bad;
  EXPECT_EQ(Value::string("x").uuidBytes(), nullptr);
}

TEST(Value, CopiesShareTheNode) {
  Value a = Value::dictionary();
  Value b = a;
  EXPECT_TRUE(a.sameNode(b));
  ASSERT_TRUE(b.set("k", Value::integer(1)));
  // The entry was set through b and is read through a, since both handles hold the same node.
  EXPECT_EQ(a.get("k").asInteger(), 1);
  Value moved = std::move(b);
  // Moving hands the node over and leaves the source null, a state that callers may rely on.
  EXPECT_TRUE(b.isNull());
  EXPECT_TRUE(moved.sameNode(a));
}

TEST(Value, MutatorsOnImmutableNodesChangeNothing) {
  const uint8_t byte = 1;
  // make builds a fresh value for each case, so no case sees another's changes. mutate returns
  // what the mutator reported.
  struct Case {
    const char* name;
    std::function<Value()> make;
    std::function<bool(Value&)> mutate;
  };
  // Strings, data and containers built from contents are immutable by default, so the first group
  // fails for that reason. The later cases ask for mutability explicitly and fail through the
  // wrong kind or an index past the end.
  const Case cases[] = {
      {"set", [] { return Value::dictionary({{"a", Value::integer(1)}}); },
       [](Value& v) { return v.set("b", Value::integer(2)); }},
      {"remove", [] { return Value::dictionary({{"a", Value::integer(1)}}); },
       [](Value& v) { return v.remove("a"); }},
      {"append", [] { return Value::array({Value::integer(1)}); },
       [](Value& v) { return v.append(Value::integer(2)); }},
      {"insert", [] { return Value::array({Value::integer(1)}); },
       [](Value& v) { return v.insert(0, Value::integer(2)); }},
      {"removeAt", [] { return Value::array({Value::integer(1)}); }, [](Value& v) { return v.removeAt(0); }},
      {"replaceAt", [] { return Value::array({Value::integer(1)}); },
       [](Value& v) { return v.replaceAt(0, Value::integer(2)); }},
      {"setString", [] { return Value::string("abc"); }, [](Value& v) { return v.setString("x"); }},
      {"appendString", [] { return Value::string("abc"); }, [](Value& v) { return v.appendString("x"); }},
      {"setData", [] { return Value::data(std::string_view("ab")); },
       [&](Value& v) { return v.setData({&byte, 1}); }},
      {"appendData", [] { return Value::data(std::string_view("ab")); },
       [&](Value& v) { return v.appendData({&byte, 1}); }},
      {"clear array", [] { return Value::array({Value::integer(1)}); }, [](Value& v) { return v.clear(); }},
      {"clear string", [] { return Value::string("abc"); }, [](Value& v) { return v.clear(); }},
      // Right mutability, wrong kind.
      {"set on array", [] { return Value::array(Mutability::Mutable); },
       [](Value& v) { return v.set("k", Value::integer(1)); }},
      {"append on dict", [] { return Value::dictionary(Mutability::Mutable); },
       [](Value& v) { return v.append(Value::integer(1)); }},
      {"appendString on data", [] { return Value::data(std::string_view("ab"), Mutability::Mutable); },
       [](Value& v) { return v.appendString("x"); }},
      {"clear integer", [] { return Value::integer(3); }, [](Value& v) { return v.clear(); }},
      {"insert past end", [] { return Value::array(Mutability::Mutable); },
       [](Value& v) { return v.insert(1, Value::integer(1)); }},
      {"removeAt past end", [] { return Value::array(Mutability::Mutable); }, [](Value& v) { return v.removeAt(0); }},
      {"null", [] { return Value(); }, [](Value& v) { return v.append(Value::integer(1)); }},
  };
  for (const auto& c : cases) {
    Value v = c.make();
    // Must be a deep copy, because a plain copy would share the node and match it even after a
    // change. Mutability plays no part in equality, so the comparison sees contents only.
    Value before = v.deepCopy();
    EXPECT_FALSE(c.mutate(v)) << c.name;
    EXPECT_EQ(v, before) << c.name;
  }
}

TEST(Value, MutatorsOnMutableNodes) {
  Value a = Value::array();
  EXPECT_TRUE(a.append(Value::integer(1)));
  EXPECT_TRUE(a.insert(0, Value::integer(0)));
  EXPECT_TRUE(a.append(Value::integer(3)));
  EXPECT_TRUE(a.replaceAt(2, Value::integer(2)));
  // Traced through: [1], then [0, 1], then [0, 1, 3], and replacing index 2 gives [0, 1, 2]. The
  // expected array is immutable and still equal.
  EXPECT_EQ(a, Value::array({Value::integer(0), Value::integer(1), Value::integer(2)}));
  EXPECT_TRUE(a.removeAt(1));
  EXPECT_EQ(a.size(), 2u);
  EXPECT_TRUE(a.clear());
  EXPECT_EQ(a.size(), 0u);

  Value s = Value::string("ab", Mutability::Mutable);
  EXPECT_TRUE(s.appendString("cd"));
  EXPECT_EQ(s.str(), "abcd");
  EXPECT_TRUE(s.setString("z"));
  EXPECT_EQ(s.str(), "z");

  Value d = Value::dictionary();
  EXPECT_TRUE(d.set("Key", Value::string("v")));
  EXPECT_TRUE(d.set("Key", Value::string("w")));  // replaces
  EXPECT_EQ(d.size(), 1u);
  EXPECT_TRUE(d.contains("Key"));
  EXPECT_EQ(d.getCaseInsensitive("KEY").str(), "w");
  EXPECT_TRUE(d.remove("Key"));
  EXPECT_TRUE(d.remove("Key"));  // absent key: still a mutable dictionary
  EXPECT_FALSE(d.contains("Key"));
}

TEST(Value, RemovingTheLastReferenceFromInsideItself) {
  // The array holds the only reference to the dictionary whose value we replace.
  Value a = Value::array();
  Value d = Value::dictionary();
  d.set("self-owned", Value::string("x"));
  a.append(d);
  d = Value();
  EXPECT_TRUE(a.at(0).set("self-owned", Value::integer(1)));
  // Drops the last reference to the dictionary, so it is freed while the array is still being
  // changed.
  EXPECT_TRUE(a.removeAt(0));
  EXPECT_EQ(a.size(), 0u);
}

TEST(Value, EqualityByContents) {
  EXPECT_EQ(Value::integer(3, IntWidth::W8), Value::integer(3));
  // Integers and reals compare by number, in either order and at any width, but dates, booleans
  // and data stay distinct from values that look alike.
  EXPECT_EQ(Value::integer(3), Value::real(3.0));
  EXPECT_EQ(Value::real(3.0), Value::integer(3));
  EXPECT_NE(Value::integer(3), Value::real(3.5));
  // Turning INT64_MAX into a double rounds it up to exactly this real, so a comparison made in
  // doubles would wrongly call them equal. The test needs an exact one.
  EXPECT_NE(Value::integer(INT64_MAX), Value::real(9223372036854775808.0));
  // Unlike the == of C++ doubles, NaN equals NaN here, so a tree that holds one can still equal
  // its copy.
  EXPECT_EQ(Value::real(NAN), Value::real(NAN));
  EXPECT_NE(Value::real(1.0), Value::date(1.0));
  EXPECT_NE(Value::string("a"), Value::data(std::string_view("a")));
  EXPECT_NE(Value::boolean(true), Value::integer(1));
  EXPECT_EQ(Value::string("a", Mutability::Mutable), Value::string("a"));
  EXPECT_NE(Value::uuid(kUuid), Value::string(Value::uuid(kUuid).uuidString()));
  EXPECT_EQ(Value(), Value());
  EXPECT_NE(Value(), Value::integer(0));
  EXPECT_EQ(sampleTree(), sampleTree());
  Value changed = sampleTree();
  // get returns a handle onto the array inside the tree, so this changes the tree itself, from 7
  // to 8.
  changed.get("array").replaceAt(0, Value::integer(8));
  EXPECT_NE(changed, sampleTree());
  Value extra = sampleTree();
  extra.set("zz", Value::boolean(false));
  EXPECT_NE(extra, sampleTree());
}

TEST(Value, DeepCopyIsIndependentAndEqualsAnXmlRoundTrip) {
  for (Mutability m : {Mutability::Immutable, Mutability::Mutable}) {
    Value tree = sampleTree();
    Value copy = tree.deepCopy(m);
    auto xml = plat::writePlist(tree);
    ASSERT_TRUE(xml) << xml.error().message;
    auto read = plat::parsePlist(*xml, m);
    ASSERT_TRUE(read) << read.error().message;
    // The copy has to match what XML can hold, which includes the date that was given a fraction
    // of a second. Equality ignores widths and mutability, so those are checked one by one below.
    EXPECT_EQ(copy, *read);

    // Widths become 64, UUIDs strings, mutability what was asked, everywhere.
    EXPECT_EQ(copy.get("array").at(0).intWidth(), IntWidth::W64);
    EXPECT_EQ(copy.get("array").at(2).kind(), ValueKind::String);
    EXPECT_EQ(copy.get("array").at(2).str(), "12345678-9ABC-DEF0-0123-456789ABCDEF");
    bool wantMutable = m == Mutability::Mutable;
    // Covers the root, both nested containers, a string, data, the string that began as mutable
    // and the string that began as a UUID.
    for (const Value& v : {copy, copy.get("array"), copy.get("dict"), copy.get("string"), copy.get("data"),
                           copy.get("array").at(1), copy.get("array").at(2)}) {
      EXPECT_EQ(v.isMutable(), wantMutable);
      EXPECT_EQ((*read).isMutable(), wantMutable);
    }

    // Changing the original leaves the copy alone.
    tree.get("array").append(Value::integer(1));
    // The element was created mutable and at returns a handle to it, so this really changes the
    // original's text.
    tree.get("array").at(1).appendString("!");
    EXPECT_EQ(copy.get("array").size(), 3u);
    EXPECT_EQ(copy.get("array").at(1).str(), "mutable");
  }
}

TEST(Value, DeepChainsAreFreedWithoutRecursion) {
  Value root = Value::array();
  Value cur = root;
  // Puts one array into another 200000 times, with cur moving to the innermost. Code that calls
  // itself once for each level would risk running out of stack here.
  for (int i = 0; i < 200000; ++i) {
    Value next = Value::array();
    cur.append(next);
    cur = next;
  }
  // Compares and copies stop at a bound instead of running out of stack.
  EXPECT_TRUE(root == root);
  Value copy = root.deepCopy();
  EXPECT_EQ(copy, root);  // past the bound the copy shares the original's nodes
  // Guards against a bound so low, or a result so loose, that a deep chain would equal an array
  // nested just two levels.
  EXPECT_NE(copy, Value::array({Value::array()}));
  // The writer must refuse such depth with an error.
  EXPECT_FALSE(writePlistOk(root));
  // cur still holds the innermost array and the copy shares the chain's deeper nodes. Both are let
  // go first, so that the last line frees the whole chain at once.
  cur = Value();
  copy = Value();
  root = Value();  // must not overflow the stack
}

TEST(Value, AContainerHoldingItselfDoesNotHang) {
  Value a = Value::array();
  a.append(a);
  Value b = Value::array();
  b.append(b);
  // Both sides nest without end and share no node, so the comparison can only stop at its bound,
  // and it then answers false.
  EXPECT_FALSE(a == b);
  Value copy = a.deepCopy(Mutability::Mutable);
  EXPECT_EQ(copy.size(), 1u);
  EXPECT_FALSE(plat::writePlist(a));
  a.clear();  // breaks the cycle, so nothing leaks
  b.clear();
  copy = Value();
}

TEST(Value, StringCompares) {
  // The results are expected to be exactly -1, 0 or 1, not just any number of the right sign.
  struct Case {
    const char* a;
    const char* b;
    int sensitive;
    int insensitive;
  };
  // Without folding, É (C3 89) sorts before é (C3 A9) by its bytes. × and ÷ are U+00D7 and U+00F7,
  // 20 hex apart just like É and é, so folding by that distance alone would wrongly join them. Ÿ
  // is U+0178 and lies outside Latin-1, so it needs a rule of its own to match ÿ at U+00FF.
  const Case cases[] = {
      {"abc", "abc", 0, 0},
      {"abc", "ABC", 1, 0},
      {"ABC", "abd", -1, -1},
      {"ab", "abc", -1, -1},
      {"abc", "ab", 1, 1},
      {"", "", 0, 0},
      {"", "a", -1, -1},
      {"\xc3\x89t\xc3\xa9", "\xc3\xa9T\xc3\x89", -1, 0},  // Été / éTÉ
      {"Z", "\xc3\xa9", -1, -1},                          // Latin-1 letters sort after ASCII
      {"\xc3\x97", "\xc3\xb7", -1, -1},                   // × and ÷ are not a case pair
      {"\xc5\xb8", "\xc3\xbf", 1, 0},                     // Ÿ and ÿ are
      {"a\x80", "A\x80", 1, 0},                           // invalid UTF-8 still compares
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plat::compareStrings(c.a, c.b), c.sensitive) << c.a << " vs " << c.b;
    EXPECT_EQ(plat::compareStringsCaseInsensitive(c.a, c.b), c.insensitive) << c.a << " vs " << c.b;
    // Swapping the sides must flip the sign, which sorting depends on.
    EXPECT_EQ(plat::compareStringsCaseInsensitive(c.b, c.a), -c.insensitive) << c.b << " vs " << c.a;
    EXPECT_EQ(plat::equalsCaseInsensitive(c.a, c.b), c.insensitive == 0);
  }
}

TEST(Value, BridgeToNodes) {
  Value v = Value::string("x");
  // The node's reference now belongs to the raw pointer, and v no longer holds anything.
  PlatObject* n = v.release();
  EXPECT_TRUE(v.isNull());
  // share has to take a reference of its own, because adopt then takes over the one that release
  // gave out. With one reference per handle, the node is freed exactly once when both are gone.
  Value shared = Value::share(n);
  Value adopted = Value::adopt(n);
  EXPECT_TRUE(shared.sameNode(adopted));
  EXPECT_EQ(adopted.str(), "x");
  EXPECT_TRUE(Value::adopt(nullptr).isNull());
}

}  // namespace
