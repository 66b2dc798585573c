/*
 * Checks the device-file query at three levels: the answer dictionary of the handle, the result
 * codes of the reader and the bytes of the parser's input stream. The fixture copies the sample
 * files to a scratch folder and keeps one handle per test, so questions within a test share a
 * cache. Many tests delete a file after the first question: a later answer can then come only from
 * the cache, and -1 shows that the file was wanted again.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "kxsf/device_info.h"

namespace fs = std::filesystem;

namespace {

// Without OV_SOURCE_DIR the tests have to be started from the top of the source tree.
fs::path dataDir() {
  const char* src = std::getenv("OV_SOURCE_DIR");
  return fs::path(src ? src : ".") / "wireless/devicefile/tests/data";
}

// A scratch folder of copies, so a test can remove or rewrite files.
class DeviceFileQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run at the same time out of each other's folders.
    dir_ = fs::temp_directory_path() / ("kxsf-devinfo-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left, since copy_file fails on
    // an existing target.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (const auto& e : fs::directory_iterator(dataDir())) fs::copy_file(e.path(), dir_ / e.path().filename());
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  plat::Value ask(const std::string& file, const std::string& attribute) {
    return handle_.GetDevicePropertyForXMLPath(plat::Value::string(path(file)), plat::Value::string(attribute));
  }
  // 99 stands for a missing or non-integer code, and no query returns it.
  static int64_t code(const plat::Value& answer) { return answer.get("ReturnCode").asInteger().value_or(99); }
  static std::string value(const plat::Value& answer) { return std::string(answer.get("PropertyValue").str()); }

  fs::path dir_;
  // Built anew for each test, so each starts with an empty cache.
  KXSFDeviceInfoHandle handle_;
};

// One document in seven encodings, with and without a byte order mark for UTF-16.
const char* const kEncodedForms[] = {"device_utf8.xml",        "device_utf16le_bom.xml", "device_utf16be_bom.xml",
                                     "device_utf16le.xml",     "device_utf16be.xml",     "device_shift_jis.xml",
                                     "device_euc_jp.xml"};

TEST_F(DeviceFileQuery, SameValuesInEveryEncoding) {
  for (const char* file : kEncodedForms) {
    // A new handle per file, so its first question is answered by parsing that file; the later
    // ones come from the cache.
    KXSFDeviceInfoHandle fresh;
    auto ask1 = [&](const char* attribute) {
      return fresh.GetDevicePropertyForXMLPath(plat::Value::string(path(file)), plat::Value::string(attribute));
    };
    plat::Value a = ask1("ModelName");
    EXPECT_EQ(code(a), 0) << file;
    EXPECT_EQ(value(a), "Orvek PX-100 あいう漢字ｱ＼") << file;
    EXPECT_EQ(value(ask1("HardwareType")), "1A2B") << file;
    EXPECT_EQ(value(ask1("kx:Region")), "JP") << file;
    // The ampersand must arrive as a plain character, next to one that is not ASCII.
    EXPECT_EQ(value(ask1("Note")), "a&bあ") << file;
    // An attribute that is present but empty is found: code 0 and an empty value, not -2.
    plat::Value empty = ask1("Empty");
    EXPECT_EQ(code(empty), 0) << file;
    EXPECT_EQ(value(empty), "") << file;
  }
}

TEST_F(DeviceFileQuery, AnswerShape) {
  plat::Value found = ask("device_utf8.xml", "HardwareType");
  EXPECT_EQ(found.kind(), plat::ValueKind::Dictionary);
  // "ReturnCode" and "PropertyValue", and nothing else.
  EXPECT_EQ(found.size(), 2u);
  EXPECT_EQ(found.get("PropertyValue").kind(), plat::ValueKind::String);
  plat::Value missing = ask("device_utf8.xml", "NoSuchAttribute");
  EXPECT_EQ(code(missing), -2);
  EXPECT_EQ(missing.size(), 1u);  // the value key only with 0
}

TEST_F(DeviceFileQuery, QualifiedNamesFirstDeviceElementOnly) {
  // The prefix is part of the name, so the bare form does not match.
  EXPECT_EQ(code(ask("device_utf8.xml", "Region")), -2);         // only under kx:Region
  EXPECT_EQ(value(ask("device_utf8.xml", "kx:Region")), "JP");
  EXPECT_EQ(code(ask("device_utf8.xml", "Extra")), -2);          // the second DInfo is never read
  EXPECT_NE(value(ask("device_utf8.xml", "ModelName")), "not this one");  // x:DInfo is no match
}

TEST_F(DeviceFileQuery, SecondAttributeComesFromTheCache) {
  EXPECT_EQ(value(ask("device_utf8.xml", "ModelName")), "Orvek PX-100 あいう漢字ｱ＼");
  fs::remove(path("device_utf8.xml"));
  // The file is gone, so this value can come only from the attributes kept by the first question.
  EXPECT_EQ(value(ask("device_utf8.xml", "HardwareType")), "1A2B");
  // A name the cached file lacks reads the file again (gone now: -1), leaving the cache.
  EXPECT_EQ(code(ask("device_utf8.xml", "Missing")), -1);
  EXPECT_EQ(value(ask("device_utf8.xml", "HardwareType")), "1A2B");
}

// Here the file still exists when the missing name is asked for, so it is read again and answers
// -2, not -1.
TEST_F(DeviceFileQuery, MissingAttributeKeepsTheCache) {
  EXPECT_EQ(code(ask("device_utf8.xml", "ModelName")), 0);
  EXPECT_EQ(code(ask("device_utf8.xml", "Missing")), -2);
  fs::remove(path("device_utf8.xml"));
  EXPECT_EQ(code(ask("device_utf8.xml", "HardwareType")), 0);
}

// A file that yields no attributes empties the cache, although the cache belonged to another file.
TEST_F(DeviceFileQuery, FileWithoutDeviceElementEmptiesTheCache) {
  EXPECT_EQ(code(ask("device_utf8.xml", "ModelName")), 0);
  EXPECT_EQ(code(ask("no_device.xml", "ModelName")), -2);
  fs::remove(path("device_utf8.xml"));
  EXPECT_EQ(code(ask("device_utf8.xml", "ModelName")), -1);  // read again, and it is gone
}

TEST_F(DeviceFileQuery, AttributeFoundInAnotherFileReplacesTheCache) {
  EXPECT_EQ(code(ask("device_utf8.xml", "ModelName")), 0);
  // The error in this file comes after its device element, where the parser has already been
  // stopped.
  EXPECT_EQ(value(ask("error_after.xml", "ModelName")), "early");
  fs::remove(path("device_utf8.xml"));
  // The reader remembers one file at a time, so the first one would have to be opened again.
  EXPECT_EQ(code(ask("device_utf8.xml", "ModelName")), -1);
}

// A file that cannot be read gives -1, and one that is read without finding the attribute gives
// -2. The row with "." names the folder itself, which cannot be read as a file.
TEST_F(DeviceFileQuery, FailureTable) {
  struct Case {
    const char* file;
    const char* attribute;
    int64_t code;
  } cases[] = {
      {"absent.xml", "ModelName", -1},      {"error_before.xml", "ModelName", -2},
      {"error_after.xml", "ModelName", 0},  {"no_attributes.xml", "ModelName", -2},
      {"no_device.xml", "ModelName", -2},   {".", "ModelName", -1},
  };
  for (const auto& c : cases) {
    // A new handle per row keeps the rows independent of their order.
    KXSFDeviceInfoHandle fresh;
    plat::Value a =
        fresh.GetDevicePropertyForXMLPath(plat::Value::string(path(c.file)), plat::Value::string(c.attribute));
    EXPECT_EQ(code(a), c.code) << c.file;
  }
  // A null Value and an integer both count as a missing argument, which the handle reports as -1.
  EXPECT_EQ(code(handle_.GetDevicePropertyForXMLPath(plat::Value(), plat::Value::string("ModelName"))), -1);
  EXPECT_EQ(code(handle_.GetDevicePropertyForXMLPath(plat::Value::string(path("device_utf8.xml")), plat::Value())), -1);
  EXPECT_EQ(code(handle_.GetDevicePropertyForXMLPath(plat::Value::integer(3), plat::Value::string("ModelName"))), -1);
}

TEST_F(DeviceFileQuery, ValueThatIsNotUtf8AnswersFailureAndKeepsTheCache) {
  EXPECT_EQ(code(ask("device_utf8.xml", "ModelName")), 0);
  // The attribute exists, but its bytes are not UTF-8: a failure (-1), not a missing name (-2).
  EXPECT_EQ(code(ask("not_utf8.xml", "Bad")), -1);
  fs::remove(path("device_utf8.xml"));
  EXPECT_EQ(code(ask("device_utf8.xml", "HardwareType")), 0);  // still cached
  // Its valid neighbour is found, and the bad one, now cached, still answers -1.
  EXPECT_EQ(value(ask("not_utf8.xml", "Good")), "ok");
  // This time the value comes from the cache, where it was stored with its neighbour, and is
  // checked again.
  EXPECT_EQ(code(ask("not_utf8.xml", "Bad")), -1);
}

// Asks the reader directly, where a missing argument (-3), an unopenable file (-1) and a missing
// attribute (-5) are still told apart.
TEST_F(DeviceFileQuery, ReaderLevelResultCodes) {
  CKXSFDeviceInfo reader;
  std::string v = "unchanged";
  EXPECT_EQ(reader.GetDeviceProperty(nullptr, "ModelName", v), -3);
  EXPECT_EQ(reader.GetDeviceProperty(path("device_utf8.xml").c_str(), nullptr, v), -3);
  EXPECT_EQ(reader.GetDeviceProperty(path("absent.xml").c_str(), "ModelName", v), -1);
  EXPECT_EQ(reader.GetDeviceProperty(path("no_device.xml").c_str(), "ModelName", v), -5);
  // None of the four failures may touch the caller's string.
  EXPECT_EQ(v, "unchanged");
  EXPECT_EQ(reader.GetDeviceProperty(path("device_utf8.xml").c_str(), "HardwareType", v), 0);
  EXPECT_EQ(v, "1A2B");
}

TEST(DeviceFileStream, EndsWithTheEndByteThenNothing) {
  std::istringstream in("abc");
  CKXPXPStream s(&in);
  char buf[8] = {};
  // A zero size or a null buffer returns 0 without using up data or the end byte.
  EXPECT_EQ(s.read(buf, 0), 0);
  EXPECT_EQ(s.read(nullptr, 4), 0);
  EXPECT_EQ(s.read(buf, 2), 2);
  // Only one of the three bytes is left, so a request for 8 gets 1.
  EXPECT_EQ(s.read(buf, 8), 1);
  EXPECT_EQ(buf[0], 'c');
  EXPECT_EQ(s.read(buf, 8), 1);
  EXPECT_EQ(buf[0], PXP_EOF_MARK);
  // The end byte is given once; after it the stream stays at 0.
  EXPECT_EQ(s.read(buf, 8), 0);
  EXPECT_EQ(s.read(buf, 8), 0);
  // Without an input there is not even an end byte.
  CKXPXPStream none(nullptr);
  EXPECT_EQ(none.read(buf, 8), 0);
}

TEST(DeviceFileHandle, SharedUntilCleanedUp) {
  auto a = KXSFDeviceInfoHandle::SharedDeviceInfoHandle();
  auto b = KXSFDeviceInfoHandle::SharedDeviceInfoHandle();
  ASSERT_TRUE(a);
  EXPECT_EQ(a.get(), b.get());
  KXSFDeviceInfoHandle::CleanupSharedDeviceInfoHandle();
  auto c = KXSFDeviceInfoHandle::SharedDeviceInfoHandle();
  EXPECT_NE(c.get(), nullptr);
  // The first handle is still held here, so the new one cannot have been given the same address.
  EXPECT_NE(c.get(), a.get());
  // The old handle still answers for whoever holds it.
  plat::Value r = a->GetDevicePropertyForXMLPath(plat::Value(), plat::Value());
  // Two null arguments answer -1 without a file, which is enough to show that the old handle still
  // works.
  EXPECT_EQ(r.get("ReturnCode").asInteger().value_or(99), -1);
  // Leaves no shared handle behind for tests that run later in this process.
  KXSFDeviceInfoHandle::CleanupSharedDeviceInfoHandle();
}

}  // namespace
