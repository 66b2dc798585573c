/*
 * Exercises the string, hex, device ID, property list and file helpers, mainly at their edges:
 * null, empty, too long and malformed input. Many of the helpers report failure through an
 * ordinary value, such as null, 0, -1 or a not-found range, and the tests fix which one each uses.
 * The pure helpers are tested on literals, while those that read files work in a temporary folder
 * filled by a fixture.
 */
#include "ioplex/cf_helpers.h"

#include <gtest/gtest.h>

#include <cstring>

#include "plat/plist.h"
#include "plat/system.h"

namespace {

using plat::Value;
Value S(const char* s) { return Value::string(s); }

TEST(CfStrings, NullTolerantCompares) {
  // Two nulls give -1 and not 0, so a result of 0 means that both strings exist and are equal. One
  // null sorts before any string.
  EXPECT_EQ(SafeCFStrCmp(Value(), Value()), -1);
  EXPECT_EQ(SafeCFStrCmp(Value(), S("a")), -1);
  EXPECT_EQ(SafeCFStrCmp(S("a"), Value()), 1);
  EXPECT_EQ(SafeCFStrCmp(S("a"), S("a")), 0);
  EXPECT_LT(SafeCFStrCmp(S("A"), S("a")), 0);
  EXPECT_EQ(SafeCFStrCaseCmp(S("Abc"), S("aBC")), 0);
  EXPECT_GT(SafeCFStringCompare(S("b"), S("A"), kIoplexCompareCaseInsensitive), 0);
  // Appending changes the string in place, so it has to be mutable; null items are skipped,
  // leaving "x13".
  Value m = Value::string("x", plat::Mutability::Mutable);
  CFStringAppend3Item(m, S("1"), Value(), S("3"));
  EXPECT_EQ(m.str(), "x13");
  // Null comes back only when all three items are null; a single missing one counts as empty.
  EXPECT_TRUE(CFStringCreateMutableAppend3Item(Value(), Value(), Value()).isNull());
  EXPECT_EQ(CFStringCreateMutableAppend3Item(Value(), S("b"), S("c")).str(), "bc");
}

TEST(CfStrings, PartLists) {
  const Value parts = CreateDevidePartsListWithSeparater1Charactor(S("a//b"), '/', 0);
  // Asserted and not just expected, because the next line indexes into the list.
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts.at(1).str(), "");
  EXPECT_EQ(CreateDevidePartsList(S("a,b,"), 0).size(), 2u) << "no empty part after a trailing separator";
  // With the flag at 1, the blanks after a separator are dropped from the next part.
  const Value blanks = CreateDevidePartsList(S("a,  b"), 1);
  EXPECT_EQ(blanks.at(1).str(), "b");
  EXPECT_TRUE(CreateDevidePartsList(S(""), 0).isNull());
  EXPECT_TRUE(CreateDevidePartsList(Value(), 0).isNull());
  // The range is position and length in the whole string: "FW" starts at index 5, after "USB, ".
  // With flag 0 the part is " FW", blank included, and does not match. A part has to match in
  // full, so "FWX" is no hit either.
  EXPECT_EQ(SearchPartsListWithOneKey(S("USB, FW,TCP"), S("FW"), 1), (IoplexRange{5, 2}));
  EXPECT_EQ(SearchPartsListWithOneKey(S("USB, FW"), S("FW"), 0), kIoplexRangeNotFound);
  EXPECT_EQ(SearchPartsListWithOneKey(S("USB,FWX"), S("FW"), 0), kIoplexRangeNotFound);
  // Cuts the range at the first separator inside it: from index 3 the ";" at 5 leaves length 2.
  // Without a separator the range comes back whole, and one that runs past the end is not found.
  EXPECT_EQ(DeliminateSubstring(S("ab;cd;ef"), ";", {3, 5}), (IoplexRange{3, 2}));
  EXPECT_EQ(DeliminateSubstring(S("abcd"), ";", {1, 3}), (IoplexRange{1, 3}));
  EXPECT_EQ(DeliminateSubstring(S("abcd"), ";", {2, 9}), kIoplexRangeNotFound);
}

TEST(CfStrings, ByteSearch) {
  // The searches pass 7, which leaves out the terminating null. "ab" occurs at 2 and 5 and the
  // first wins; "cab" at 4 ends exactly on the last byte, which catches an off-by-one in the loop
  // limit.
  const uint8_t buf[] = "xxabcab";
  EXPECT_EQ(SearchStringInString(buf, 7, reinterpret_cast<const uint8_t*>("ab"), 2), 2);
  EXPECT_EQ(SearchStringInString(buf, 7, reinterpret_cast<const uint8_t*>("cab"), 3), 4);
  EXPECT_EQ(SearchStringInString(buf, 7, reinterpret_cast<const uint8_t*>("abd"), 3), -1);
  EXPECT_EQ(SearchStringInString(buf, 2, reinterpret_cast<const uint8_t*>("xxa"), 3), -1) << "longer than the buffer";
  EXPECT_EQ(SearchStringInString(buf, 7, reinterpret_cast<const uint8_t*>("a"), 0), -1);
  EXPECT_EQ(SearchStringInString(nullptr, 7, buf, 1), -1);
}

TEST(CfDeviceID, Lookups) {
  const Value id = S("MFG:ORVEK; MDL:Y Z;CMD:ESC;");
  // The second key is a fallback spelling, used when the first is not in the list. The value runs
  // to the next ";" or the end of the text.
  EXPECT_EQ(DeviceIDCreateValueList(id, S("MDL:"), S("MODEL:")).str(), "Y Z");
  EXPECT_EQ(DeviceIDCreateValueList(S("MODEL:Q;"), S("MDL:"), S("MODEL:")).str(), "Q");
  EXPECT_TRUE(DeviceIDCreateValueList(id, S("DES:"), S("DESCRIPTION:")).isNull());
  EXPECT_TRUE(DeviceIDCreateValueList(S("MDL:;"), S("MDL:"), Value()).isNull()) << "empty value";
  EXPECT_EQ(DeviceIDCreateValueList(S("CMD:ESC"), S("CMD:"), Value()).str(), "ESC") << "up to the end";
  EXPECT_EQ(DeviceIDSearchValueList(S("MFG:X;MDL:"), S("MDL:")), kIoplexRangeNotFound) << "key at the very end";
  // The range covers the key, not its value: "MDL:" is 4 characters starting at 11, after the
  // blank.
  EXPECT_EQ(DeviceIDSearchValueList(id, S("MDL:")), (IoplexRange{11, 4}));
}

TEST(CfHex, Conversions) {
  EXPECT_EQ(HexCFStringToUInt(S("1a2B")), 0x1A2Bu);
  EXPECT_EQ(HexCFStringToUInt(S("FFFFFFFF")), 0xFFFFFFFFu);
  // Nine digits do not fit 32 bits and give 0, as do empty and invalid text, so a caller cannot
  // tell these from a real zero.
  EXPECT_EQ(HexCFStringToUInt(S("123456789")), 0u);
  EXPECT_EQ(HexCFStringToUInt(S("")), 0u);
  EXPECT_EQ(HexCFStringToUInt(S("1G")), 0u);
  EXPECT_EQ(HexCFStringToUInt(Value()), 0u);
  EXPECT_EQ(CreateHexCFStringFromUInt(0).str(), "0");
  EXPECT_EQ(CreateHexCFStringFromUInt(0xABC).str(), "ABC");
  // Eight digits and the terminating null.
  char full[9];
  UInt32ToFullHexStr(0x1F, full);
  EXPECT_STREQ(full, "0000001F");
  // The longest result, "-2147483648", is 11 characters, so 12 with the null is the smallest
  // buffer that works.
  char dec[12];
  // The lowest value has no positive counterpart in 32 bits, so simply negating it would overflow.
  ccInt32toString(INT32_MIN, dec);
  EXPECT_STREQ(dec, "-2147483648");
  ccInt32toString(0, dec);
  EXPECT_STREQ(dec, "0");
  EXPECT_TRUE(IsAsciiHex('f'));
  EXPECT_FALSE(IsAsciiHex('g'));
}

TEST(CfHex, Versions) {
  // Each decimal digit becomes one hex digit, so "10.25" is 0x1025 and not 10 * 256 + 25. Two
  // digits are needed after the point and at most two are taken before it; other forms give 0.
  EXPECT_EQ(ConvertHexVersionFromCFString(S("3.00")), 0x300u);
  EXPECT_EQ(ConvertHexVersionFromCFString(S("10.25")), 0x1025u);
  EXPECT_EQ(ConvertHexVersionFromCFString(S("3.0")), 0u);
  EXPECT_EQ(ConvertHexVersionFromCFString(S("3.0a")), 0u);
  EXPECT_EQ(ConvertHexVersionFromCFString(S("100.25")), 0u);
}

TEST(CfPrefixedStrings, CopyCompareAppend) {
  // The first byte holds the length and there is no terminating null, so 256 bytes hold the
  // longest string of 255.
  uint8_t a[256] = {3, 'a', 'b', 'c'};
  const uint8_t b[256] = {2, 'd', 'e'};
  EXPECT_EQ(ppstrcmp(a, a), 1);
  EXPECT_EQ(ppstrcmp(a, b), 0);
  EXPECT_EQ(ppstrcat(a, b), 0);
  EXPECT_EQ(a[0], 5);
  EXPECT_EQ(std::memcmp(a + 1, "abcde", 5), 0);
  uint8_t c[256];
  ppstrcpy(c, a);
  EXPECT_EQ(ppstrcmp(c, a), 1);
  uint8_t big[256] = {252};
  // At this point a is 5 long: 252 + 5 = 257 is too much for the length byte, while 250 + 5 = 255
  // just fits.
  EXPECT_EQ(ppstrcat(big, a), -1) << "a sum above 255 is refused";
  EXPECT_EQ(big[0], 252);
  uint8_t fits[256] = {250};
  EXPECT_EQ(ppstrcat(fits, a), 0) << "255 fits";
  EXPECT_EQ(fits[0], 255);
  // The text starts at index 1, so after 250 characters the appended ones begin at 251.
  EXPECT_EQ(std::memcmp(fits + 251, "abcde", 5), 0);
  uint8_t n[256];
  ppInt32toString(-42, n);
  EXPECT_EQ(n[0], 3);
  EXPECT_EQ(std::memcmp(n + 1, "-42", 3), 0);
}

TEST(CfPercentEscape, DeviceURIs) {
  // The second argument lists characters to leave alone, the third lists extra ones to escape.
  // That is why "%" stays in one call and becomes %25 in another, and "/" becomes %2F only when
  // asked for.
  EXPECT_EQ(CreatePercentEscapeStringForDeviceURI(S("a b#c"), Value(), Value()).str(), "a%20b%23c");
  EXPECT_EQ(CreatePercentEscapeStringForDeviceURI(S("\xC3\xA9"), Value(), Value()).str(), "%C3%A9");
  EXPECT_EQ(CreatePercentEscapeStringForDeviceURI(S("50%"), S("%"), Value()).str(), "50%");
  EXPECT_EQ(CreatePercentEscapeStringForDeviceURI(S("50%"), Value(), Value()).str(), "50%25");
  EXPECT_EQ(CreatePercentEscapeStringForDeviceURI(S("a/b"), Value(), S("/")).str(), "a%2Fb");
  EXPECT_EQ(CreatePercentEscapeStringForDeviceURI(S(""), Value(), Value()).str(), "");
  EXPECT_TRUE(CreatePercentEscapeStringForDeviceURI(Value(), Value(), Value()).isNull());
}

TEST(CfPropertyLists, IsolationCopyAndData) {
  Value d = Value::dictionary();
  d.set("n", Value::integer(7, plat::IntWidth::W16));
  d.set("list", Value::array({S("x"), Value::data(std::string_view("\x01\x02"))}));
  const Value copy = IsolationCFPropertyCreate(d);
  EXPECT_EQ(copy, d);
  // Equal content in a separate node: later changes to the original must not reach the copy.
  EXPECT_FALSE(copy.sameNode(d));
  EXPECT_FALSE(copy.isMutable());
  // The same isolation in two steps, first to data and then back to a value.
  const Value data = IsolationCFPropertyCreate_Before(d);
  ASSERT_EQ(data.kind(), plat::ValueKind::Data);
  EXPECT_EQ(IsolationCFPropertyCreate_After(data), d);
  EXPECT_TRUE(CreatePropertyListWithData(Value::data(std::string_view("<plist><dict>")), plat::Mutability::Immutable)
                  .isNull()) << "malformed data gives NULL";
  EXPECT_TRUE(CreateDataWithPropertyList(Value()).isNull());
  const auto& table = IoplexOSFunctionTable();
  EXPECT_TRUE(table.createXMLData || table.createXMLDataOld) << "a writer for every OS version";
}

class CfFiles : public testing::Test {
 protected:
  void SetUp() override {
    auto dir = plat::makeTempDirectory("iocore-files");
    ASSERT_TRUE(dir.ok());
    root_ = *dir;
  }
  void TearDown() override { (void)plat::removeTree(root_); }
  // Lays out a minimal bundle: a Contents folder with an empty MacOS folder and an Info.plist
  // holding the version and an identifier.
  void bundle(const std::string& name, const std::string& version) {
    const std::string c = root_ + "/" + name + "/Contents";
    ASSERT_TRUE(plat::makeDirectories(c + "/MacOS").ok());
    Value info = Value::dictionary();
    info.set("CFBundleVersion", S(version.c_str()));
    info.set("CFBundleIdentifier", S(("test." + name).c_str()));
    ASSERT_TRUE(plat::writePlistFile(c + "/Info.plist", info).ok());
  }
  std::string root_;
};

TEST_F(CfFiles, InfoPlistAndVersions) {
  bundle("A.plugin", "3.00");
  const std::string path = root_ + "/A.plugin";
  EXPECT_EQ(InfoPlistCreateWithCFStringBundlePath(S(path.c_str()), S("CFBundleVersion")).str(), "3.00");
  EXPECT_TRUE(InfoPlistCreateWithCFStringBundlePath(S(path.c_str()), S("Missing")).isNull());
  EXPECT_TRUE(InfoPlistCreateWithCFStringBundlePath(S((root_ + "/none").c_str()), S("CFBundleVersion")).isNull());
  EXPECT_EQ(GetBundleVersionFromPluginInfoPlist(path), 0x300u);
  EXPECT_EQ(InfoPlistCreateWithCFURL(CreateFileURLWithPath(path, true), S("CFBundleVersion")).str(), "3.00");
  EXPECT_TRUE(IsExistFilePathWithCFString(S(path.c_str())));
  EXPECT_TRUE(IsExistFilePathWithCFURL(CreateFileURLWithPath(path, true)));
  EXPECT_FALSE(IsExistFilePathWithCFString(S((root_ + "/none").c_str())));
  EXPECT_FALSE(IsExistFilePathWithCFString(Value()));
}

TEST_F(CfFiles, FolderListings) {
  bundle("B.bundle", "1.00");
  ASSERT_TRUE(plat::writeFileAtomic(root_ + "/a.txt", "x").ok());
  const Value paths = CreateSearchFilesAndDirectorysWithType(S(root_.c_str()), 0);
  ASSERT_EQ(paths.size(), 2u);
  // The order is by byte value, so the capital "B" comes before "a"; the indexes here rely on it.
  EXPECT_EQ(paths.at(0).str(), root_ + "/B.bundle");
  EXPECT_EQ(paths.at(1).str(), root_ + "/a.txt");
  const Value urls = CreateSearchFilesAndDirectorysWithCFStringRef(S(root_.c_str()), 0);
  EXPECT_EQ(urls.at(0).str(), "file://" + root_ + "/B.bundle/") << "folders are directory URLs";
  // Type 1 keeps only the bundle and leaves out the plain file.
  const Value bundles = CreateSearchFilesAndDirectorysWithCFStringRef(S(root_.c_str()), 1);
  ASSERT_EQ(bundles.size(), 1u);
  EXPECT_TRUE(CreateSearchFilesAndDirectorysWithType(S((root_ + "/none").c_str()), 0).isNull());
  ASSERT_TRUE(plat::makeDirectories(root_ + "/empty").ok());
  // An empty folder gives null just like a missing one, not an empty array.
  EXPECT_TRUE(CreateSearchFilesAndDirectorysWithType(S((root_ + "/empty").c_str()), 0).isNull());
  // A plain path string is accepted here as well, not only a file URL.
  const Value read = CreatePropertyListWithCFURLRef(S((root_ + "/B.bundle/Contents/Info.plist").c_str()));
  EXPECT_EQ(read.get("CFBundleVersion").str(), "1.00");
}

}  // namespace
