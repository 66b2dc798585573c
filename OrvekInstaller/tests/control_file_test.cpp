/*
 * Checks how control-file text becomes the values of one section, and how such a file is fetched
 * over HTTP. The parse tests hand text straight to parseControlFile and look at found, values and
 * problems. The fetch test runs a local server and shows that missing, refused and silent
 * addresses end as empty or absent results.
 */
#include "ov/wizard/control_file.h"

#include <gtest/gtest.h>

#include "http_server.h"
#include "ov/wizard/settings.h"

using ov::ControlValueForm;
using ov::parseControlFile;

namespace {

// The header "[A B]" names two types for one section. Section C holds the awkward lines: a value
// with further "=" signs, a line of blanks, words without "=", and a key with an empty value.
const char* kTwoSections =
    "[A B]\n"
    "ZQV=1\n"
    "Reg = 0\n"
    "\n"
    "[C]\n"
    "ZQV=0\n"
    "Url = x=1&y=2\n"
    "   \n"
    "just some words\n"
    "Empty=\n";

TEST(ControlFile, SectionChoiceTable) {
  struct Case {
    const char* type;
    bool found;
    const char* zqv;  // nullptr: absent
  } cases[] = {
      {"C", true, "0"}, {"B", true, "1"}, {"A B", true, "1"}, {"D", false, nullptr},
      {"", false, nullptr},
      // A type that occurs in an earlier section's values picks that section.
      {"ZQV", true, "1"},
  };
  for (const auto& c : cases) {
    auto s = parseControlFile(kTwoSections, c.type);
    EXPECT_EQ(s.found, c.found) << c.type;
    auto it = s.values.find("ZQV");
    if (c.zqv) {
      // This has to stop the test when it fails, since the next line reads through the iterator.
      ASSERT_NE(it, s.values.end()) << c.type;
      EXPECT_EQ(it->second, c.zqv) << c.type;
    } else {
      EXPECT_EQ(it, s.values.end()) << c.type;
    }
  }
}

TEST(ControlFile, LinesAndValueForms) {
  auto host = parseControlFile(kTwoSections, "C", ControlValueForm::UpToSecondEquals);
  auto setup = parseControlFile(kTwoSections, "C", ControlValueForm::KeepEquals);
  EXPECT_EQ(host.values.at("Url"), "x");
  EXPECT_EQ(setup.values.at("Url"), "x=1&y=2");
  // Blank and key-less lines are skipped without ending the parse; an empty value is present.
  EXPECT_EQ(host.values.at("Empty"), "");
  // The three are ZQV, Url and Empty.
  EXPECT_EQ(host.values.size(), 3u);
  EXPECT_TRUE(host.problems.empty());
  auto first = parseControlFile(kTwoSections, "A");
  EXPECT_EQ(first.values.at("Reg"), "0");  // blanks around "=" trimmed
}

TEST(ControlFile, CrLfReadsLikeLf) {
  std::string lf = kTwoSections;
  std::string crlf;
  for (char c : lf) {
    if (c == '\n') crlf += "\r\n";
    else crlf += c;
  }
  for (const char* type : {"A", "C"})
    for (auto form : {ControlValueForm::UpToSecondEquals, ControlValueForm::KeepEquals})
      EXPECT_EQ(parseControlFile(crlf, type, form).values, parseControlFile(lf, type, form).values) << type;
}

TEST(ControlFile, FirstPieceWithoutHeaderAndRepeatedKeys) {
  // The first line is skipped as if it were a header, even when it holds a pair.
  auto s = parseControlFile("ZQV=1\nP1 Reg=0\nReg=1\n[P2]\nReg=5\n", "P1");
  // No header names P1; it is found through the text of the second line.
  EXPECT_TRUE(s.found);
  EXPECT_EQ(s.values.count("ZQV"), 0u);
  EXPECT_EQ(s.values.at("P1 Reg"), "0");
  // Stays 1, because the piece ends at "[P2]" and the Reg=5 after it belongs to the next section.
  EXPECT_EQ(s.values.at("Reg"), "1");
  auto rep = parseControlFile("[X]\nK=1\nK=2\n", "X");
  EXPECT_EQ(rep.values.at("K"), "2");  // the last one wins
  // No separators at all: one section.
  EXPECT_TRUE(parseControlFile("X\nK=v", "X").found);
}

TEST(ControlFile, BadLinesAreReportedAndTheRestKept) {
  std::string text = "[X]\nA=1\nB=\xff\xfe\nC=3\n";
  auto s = parseControlFile(text, "X");
  EXPECT_EQ(s.values.at("A"), "1");
  EXPECT_EQ(s.values.at("C"), "3");
  EXPECT_EQ(s.values.count("B"), 0u);
  ASSERT_EQ(s.problems.size(), 1u);
  // Lines count from 1 with the header as the first, so the bad B line is the third.
  EXPECT_NE(s.problems[0].find("line 3"), std::string::npos);
  EXPECT_NE(s.problems[0].find("UTF-8"), std::string::npos);
}

class ControlFileFetch : public ::testing::Test {
 protected:
  // Short, so that the silent address ends quickly. The setting is shared by the process and is
  // not put back here.
  void SetUp() override { ov::wizardSettings().controlFileTimeout = std::chrono::milliseconds(200); }
  ovtest::HttpServer server;
};

TEST_F(ControlFileFetch, ServedMissingRefusedAndSilent) {
  server.serve("/ctl.txt", kTwoSections);
  server.route("/hang", {200, "", true});
  auto all = ov::getControlfileData(server.url("/ctl.txt"), "C");
  EXPECT_EQ(all.at("ZQV"), "0");
  EXPECT_EQ(ov::getControlfileData(server.url("/ctl.txt"), "C", "Url"), "x");
  EXPECT_EQ(ov::getControlfileData(server.url("/ctl.txt"), "C", "Nope"), std::nullopt);
  EXPECT_EQ(server.requests(), 3);  // fetched again at every read

  EXPECT_TRUE(ov::getControlfileData(server.url("/absent"), "C").empty());  // 404
  EXPECT_FALSE(ov::fetchControlFileText(server.url("/absent")).has_value());
  std::string refused = "http://127.0.0.1:" + std::to_string(ovtest::refusedPort()) + "/ctl.txt";
  EXPECT_TRUE(ov::getControlfileData(refused, "C").empty());
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ov::getControlfileData(server.url("/hang"), "C", "ZQV"), std::nullopt);
  // Far above the 200 ms timeout, so a slow machine still passes while a wait that ignores the
  // timeout does not.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(ov::getControlfileData("", "C").empty());
}

}  // namespace
