// Bundles on disk: opening, Info.plist with its localized overlay, localizations, strings,
// resources, loading and visibility of the executable.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <array>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "plat/bundle.h"
#include "plat/object.h"
#include "plat/system.h"
#include "test_bundle_api.h"

namespace {

std::shared_ptr<plat::Bundle> testBundle() {
  auto b = plat::Bundle::open(OV_TEST_BUNDLE_PATH);
  EXPECT_TRUE(b) << (b ? "" : b.error().message);
  return b ? b.value() : nullptr;
}

// Sets LANG (and clears what would win over it) for the scope.
class ScopedLocale {
 public:
  explicit ScopedLocale(const char* lang) {
    for (const char* name : kNames) {
      const char* v = getenv(name);
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(name);
    }
    setenv("LANG", lang, 1);
  }
  ~ScopedLocale() {
    for (size_t i = 0; i < kNames.size(); ++i) {
      if (saved_[i]) {
        setenv(kNames[i], saved_[i]->c_str(), 1);
      } else {
        unsetenv(kNames[i]);
      }
    }
  }

 private:
  static constexpr std::array<const char*, 3> kNames{"LC_ALL", "LC_MESSAGES", "LANG"};
  std::vector<std::optional<std::string>> saved_;
};

// A private folder in which tests lay out bundles of their own.
class TempFolder {
 public:
  TempFolder() {
    auto d = plat::makeTempDirectory("ov-bundle-test");
    EXPECT_TRUE(d);
    path_ = d ? d.value() : std::string("/nonexistent");
  }
  ~TempFolder() { (void)plat::removeTree(path_); }
  const std::string& path() const { return path_; }
  void write(const std::string& relative, std::string_view contents) const {
    const std::string full = path_ + "/" + relative;
    ASSERT_TRUE(plat::makeDirectories(full.substr(0, full.find_last_of('/'))));
    ASSERT_TRUE(plat::writeFileAtomic(full, contents));
  }

 private:
  std::string path_;
};

TEST(Bundle, OpensTheTestBundleAndReadsItsLayout) {
  auto b = testBundle();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->identifier(), "com.orvek.platform.testbundle");
  EXPECT_EQ(b->name(), "OVTestBundle");
  EXPECT_EQ(b->contentsPath(), b->path() + "/Contents");
  EXPECT_EQ(b->resourcesPath(), b->path() + "/Contents/Resources");
  EXPECT_EQ(b->executablePath(), b->path() + "/Contents/MacOS/OVTestBundle");
  EXPECT_EQ(b->principalClass(), "OVTestGreeter");
  EXPECT_EQ(b->infoDictionary().get("CFBundleShortVersionString").str(), "1.0");
  EXPECT_EQ(b->localizations(), (std::vector<std::string>{"en", "fr", "ja"}));
}

TEST(Bundle, IsCachedByRealPathAndFoundByIdentifier) {
  auto b = testBundle();
  ASSERT_TRUE(b);
  const std::string indirect = std::string(OV_TEST_BUNDLE_PATH) + "/Contents/../";
  auto again = plat::Bundle::open(indirect);
  ASSERT_TRUE(again);
  EXPECT_EQ(again.value(), b);
  EXPECT_EQ(plat::Bundle::withIdentifier("com.orvek.platform.testbundle"), b);
  EXPECT_EQ(plat::Bundle::withIdentifier("com.orvek.platform.nothing"), nullptr);
}

TEST(Bundle, BadBundlesGiveClearErrors) {
  TempFolder t;
  t.write("Bad.bundle/Contents/Info.plist", "<plist version=\"1.0\"><dict><key>a</key><integer>x</integer></dict></plist>");
  t.write("Array.bundle/Contents/Info.plist", "<plist version=\"1.0\"><array/></plist>");
  t.write("Plain.bundle/readme", "no Contents here");
  t.write("file.bundle", "a file");
  struct Case {
    std::string path;
    std::string why;
  };
  const Case cases[] = {
      {t.path() + "/Bad.bundle", "malformed Info.plist"},
      {t.path() + "/Array.bundle", "does not hold a dictionary"},
      {t.path() + "/Plain.bundle", "has no Contents folder"},
      {t.path() + "/file.bundle", "is not a folder"},
      {t.path() + "/Missing.bundle", "no bundle at"},
      {"", "no bundle path"},
  };
  for (const Case& c : cases) {
    auto b = plat::Bundle::open(c.path);
    ASSERT_FALSE(b) << c.path;
    EXPECT_NE(b.error().message.find(c.why), std::string::npos) << c.path << ": " << b.error().message;
  }
}

TEST(Bundle, LoadingProblemsGiveClearErrors) {
  TempFolder t;
  t.write("NoExe.bundle/Contents/Info.plist", "<plist version=\"1.0\"><dict/></plist>");
  t.write("Garbage.bundle/Contents/MacOS/Garbage", "this is not a shared object");
  for (const char* name : {"NoExe", "Garbage"}) {
    auto b = plat::Bundle::open(t.path() + "/" + name + ".bundle");
    ASSERT_TRUE(b) << b.error().message;
    auto loaded = b.value()->load();
    ASSERT_FALSE(loaded) << name;
    EXPECT_NE(loaded.error().message.find(b.value()->path()), std::string::npos) << loaded.error().message;
    EXPECT_FALSE(b.value()->isLoaded());
    EXPECT_EQ(b.value()->symbol("anything"), nullptr);
  }
  auto noExe = plat::Bundle::open(t.path() + "/NoExe.bundle");
  EXPECT_NE(noExe.value()->load().error().message.find("has no executable"), std::string::npos);
  // The loader's own reason reaches the caller.
  auto garbage = plat::Bundle::open(t.path() + "/Garbage.bundle");
  const std::string why = garbage.value()->load().error().message;
  EXPECT_NE(why.find("cannot load bundle"), std::string::npos) << why;
  EXPECT_NE(why.find("Garbage.bundle/Contents/MacOS/Garbage"), std::string::npos) << why;
}

TEST(Bundle, LoadsAndExportsOnlyItsEntrySymbols) {
  auto b = testBundle();
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->load());
  ASSERT_TRUE(b->load());  // idempotent
  EXPECT_TRUE(b->isLoaded());
  EXPECT_NE(b->symbol("OVTestBundleFactory"), nullptr);
  EXPECT_NE(b->symbol("OVTestBundleLiveInstances"), nullptr);
  EXPECT_EQ(b->symbol("ov_test_bundle_hidden_helper"), nullptr);
  EXPECT_EQ(b->symbol(nullptr), nullptr);

  // Of the bundle's own names, only the entry symbols are in its dynamic symbol table.
  const std::string command = "nm -D --defined-only --demangle '" + b->executablePath() + "'";
  FILE* nm = popen(command.c_str(), "r");
  ASSERT_NE(nm, nullptr);
  std::set<std::string> ours;
  std::array<char, 4096> line{};
  int lines = 0;
  while (lines < 100000 && fgets(line.data(), line.size(), nm)) {
    ++lines;
    std::string s(line.data());
    // The interface type of the shared header is exported on purpose; the bundle's own code
    // lives in namespace ovtestbundle or carries its prefixes.
    if (s.find("OVTestBundle") != std::string::npos || s.find("ovtestbundle") != std::string::npos ||
        s.find("ov_test") != std::string::npos) {
      // "<address> <type> <name>"; a demangled name may hold spaces.
      const size_t name = s.find(' ', s.find(' ') + 1) + 1;
      ours.insert(s.substr(name, s.find_last_not_of('\n') + 1 - name));
    }
  }
  ASSERT_EQ(pclose(nm), 0);
  EXPECT_GT(lines, 0);
  EXPECT_EQ(ours, (std::set<std::string>{"OVTestBundleFactory", "OVTestBundleLiveInstances",
                                         "OVTestBundleUntypedFactory"}));
}

TEST(Bundle, PreferredLocalizationFollowsTheLocale) {
  auto b = testBundle();
  ASSERT_TRUE(b);
  struct Case {
    const char* lang;
    const char* expected;
  };
  const Case cases[] = {
      {"fr_FR.UTF-8", "fr"}, {"ja_JP.UTF-8", "ja"}, {"de_DE.UTF-8", "en"},
      {"C", "en"},           {"en_GB", "en"},       {"fr", "fr"},
  };
  for (const Case& c : cases) {
    ScopedLocale locale(c.lang);
    EXPECT_EQ(b->preferredLocalization(), c.expected) << c.lang;
  }
}

TEST(Bundle, ChooseLocalizationOrder) {
  struct Case {
    std::vector<std::string> available;
    const char* identifier;
    const char* language;
    const char* expected;
  };
  const Case cases[] = {
      {{"en", "fr", "fr_CA"}, "fr_CA", "fr", "fr_CA"},  // identifier first
      {{"en", "fr", "fr_CA"}, "fr_FR", "fr", "fr"},     // then the language
      {{"en", "zh-TW"}, "zh_TW", "zh", "zh-TW"},        // "-" and "_" alike
      {{"EN", "ja"}, "de_DE", "de", "EN"},              // then English, without case
      {{"fr", "ja"}, "de_DE", "de", "fr"},              // then the first present
      {{}, "de_DE", "de", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plat::chooseLocalization(c.available, c.identifier, c.language), c.expected) << c.identifier;
  }
}

TEST(Bundle, LegacyFolderNamesMapToCodes) {
  const std::pair<const char*, const char*> cases[] = {
      {"English", "en"}, {"Japanese", "ja"}, {"French", "fr"}, {"German", "de"}, {"Spanish", "es"},
      {"Italian", "it"}, {"Dutch", "nl"},    {"english", "en"}, {"ja", "ja"},    {"pt_BR", "pt_BR"},
  };
  for (const auto& [folder, code] : cases) EXPECT_EQ(plat::languageCodeForLprojName(folder), code) << folder;
}

TEST(Bundle, LocalizedStringsInTwoLanguages) {
  auto b = testBundle();
  ASSERT_TRUE(b);
  struct Case {
    const char* language;
    const char* key;
    const char* table;
    const char* expected;
  };
  const Case cases[] = {
      {"en", "Greeting", "Localizable", "Hello"},  // from English.lproj
      {"en", "Farewell", "Localizable", "Goodbye"},  // en.lproj wins over English.lproj
      {"en", "Quoted", "Localizable", "Say \"hi\"\n"},
      {"en", "Colour", "Other", "Blue"},
      {"fr", "Greeting", "Localizable", "Bonjour"},
      {"fr", "Colour", "Other", "Bleu"},
      {"fr", "OnlyInEnglish", "Localizable", "Only in English"},  // falls back to English
      {"ja", "Greeting", "Localizable", "\xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB\xE3\x81\xA1\xE3\x81\xAF"},  // UTF-16 file
      {"ja", "Missing", "Localizable", ""},
      {"ja", "Greeting", "NoSuchTable", ""},
  };
  for (const Case& c : cases) {
    b->setPreferredLocalizationForTesting(c.language);
    EXPECT_EQ(b->localizedString(c.key, "", c.table), c.expected) << c.language << " " << c.key;
  }
  b->setPreferredLocalizationForTesting("fr");
  EXPECT_EQ(b->localizedString("Missing", std::nullopt), "Missing");
  EXPECT_EQ(b->localizedString("Missing", "fallback"), "fallback");
  b->setPreferredLocalizationForTesting(std::nullopt);

  // Without an override the process locale decides.
  {
    ScopedLocale locale("fr_CA.UTF-8");
    EXPECT_EQ(b->localizedString("Farewell"), "Au revoir");
  }
  {
    ScopedLocale locale("en_US.UTF-8");
    EXPECT_EQ(b->localizedString("Farewell"), "Goodbye");
  }
}

TEST(Bundle, InfoValuesWithTheLocalizedOverlay) {
  auto b = testBundle();
  ASSERT_TRUE(b);
  struct Case {
    const char* language;
    const char* key;
    const char* expected;
  };
  const Case cases[] = {
      {"en", "OVWindowTitle", "Test Bundle"},
      {"fr", "OVWindowTitle", "Paquet de test"},
      {"ja", "OVWindowTitle", "\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88\xE3\x83\x90\xE3\x83\xB3\xE3\x83\x89\xE3\x83\xAB"},
      {"en", "OVOnlyLocalized", "Only in InfoPlist.strings"},
      {"fr", "OVOnlyLocalized", ""},  // no overlay in French and no raw value
      {"fr", "CFBundleIdentifier", "com.orvek.platform.testbundle"},
  };
  for (const Case& c : cases) {
    b->setPreferredLocalizationForTesting(c.language);
    EXPECT_EQ(b->stringForInfoKey(c.key), c.expected) << c.language << " " << c.key;
  }
  // Only strings are replaced; the raw dictionary stays as read.
  b->setPreferredLocalizationForTesting("en");
  EXPECT_EQ(b->objectForInfoKey("OVAnswer").asInteger(), 42);
  EXPECT_EQ(b->stringForInfoKey("OVAnswer"), "");
  EXPECT_EQ(b->infoDictionary().get("OVWindowTitle").str(), "Test bundle (not localized)");
  EXPECT_TRUE(b->objectForInfoKey("NoSuchKey").isNull());
  b->setPreferredLocalizationForTesting(std::nullopt);
}

TEST(Bundle, ResourceLookup) {
  auto b = testBundle();
  ASSERT_TRUE(b);
  const std::string res = b->resourcesPath();
  b->setPreferredLocalizationForTesting("fr");
  EXPECT_EQ(b->pathForResource("ReadMe", "txt"), res + "/fr.lproj/ReadMe.txt");
  EXPECT_EQ(b->pathForResource("ReadMe.txt"), res + "/fr.lproj/ReadMe.txt");
  EXPECT_EQ(b->pathForResource("ReadMe", ".txt"), res + "/fr.lproj/ReadMe.txt");
  b->setPreferredLocalizationForTesting("ja");  // ja has none: the others follow
  EXPECT_EQ(b->pathForResource("ReadMe", "txt"), res + "/English.lproj/ReadMe.txt");
  EXPECT_EQ(b->pathForResource("Data", "txt"), res + "/Data.txt");
  EXPECT_EQ(b->pathForResource("ReadMe", "txt", "", "fr"), res + "/fr.lproj/ReadMe.txt");
  EXPECT_EQ(b->pathForResource("ReadMe", "txt", "", "English"), res + "/English.lproj/ReadMe.txt");
  EXPECT_EQ(b->pathForResource("ReadMe", "txt", "", "ja"), "");
  EXPECT_EQ(b->pathForResource("Nothing", "txt"), "");
  EXPECT_EQ(b->pathForResource("", ""), "");
  b->setPreferredLocalizationForTesting(std::nullopt);
}

TEST(Bundle, PlugInsFolderInEitherSpelling) {
  TempFolder t;
  t.write("A.app/Contents/Plugins/X.bundle/Contents/Info.plist", "<plist version=\"1.0\"><dict/></plist>");
  t.write("B.app/Contents/PlugIns/.keep", "");
  t.write("C.app/Contents/Info.plist", "<plist version=\"1.0\"><dict/></plist>");
  auto a = plat::Bundle::open(t.path() + "/A.app");
  auto b = plat::Bundle::open(t.path() + "/B.app");
  auto c = plat::Bundle::open(t.path() + "/C.app");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a.value()->plugInsPath(), a.value()->path() + "/Contents/Plugins");
  EXPECT_EQ(b.value()->plugInsPath(), b.value()->path() + "/Contents/PlugIns");
  EXPECT_EQ(c.value()->plugInsPath(), c.value()->path() + "/Contents/PlugIns");
  EXPECT_TRUE(plat::Bundle::open(a.value()->plugInsPath() + "/X.bundle"));
  // No identifier, no executable named: the folder name stands in.
  EXPECT_EQ(c.value()->identifier(), "");
  EXPECT_EQ(c.value()->principalClass(), "C");
  EXPECT_EQ(c.value()->executablePath(), c.value()->path() + "/Contents/MacOS/C");
  EXPECT_TRUE(c.value()->localizations().empty());
  EXPECT_EQ(c.value()->preferredLocalization(), "");
  EXPECT_EQ(c.value()->localizedString("Key", std::nullopt), "Key");
}

TEST(Bundle, FolderNamedByCodeAndLegacyFolderTogether) {
  TempFolder t;
  t.write("L.bundle/Contents/Info.plist",
          "<plist version=\"1.0\"><dict><key>CFBundleDevelopmentRegion</key><string>French</string></dict></plist>");
  t.write("L.bundle/Contents/Resources/French.lproj/Localizable.strings", "\"A\" = \"legacy\"; \"B\" = \"b\";");
  t.write("L.bundle/Contents/Resources/fr.lproj/Localizable.strings", "\"A\" = \"code\";");
  t.write("L.bundle/Contents/Resources/de.lproj/Localizable.strings", "\"C\" = \"c\";");
  t.write("L.bundle/Contents/Resources/Localizable.strings", "\"D\" = \"plain\"; \"A\" = \"plain A\";");
  t.write("L.bundle/Contents/Resources/en.lproj/Localizable.strings", "this is not a strings file");
  auto b = plat::Bundle::open(t.path() + "/L.bundle");
  ASSERT_TRUE(b);
  EXPECT_EQ(b.value()->localizations(), (std::vector<std::string>{"de", "en", "fr"}));
  b.value()->setPreferredLocalizationForTesting("de");
  EXPECT_EQ(b.value()->localizedString("C"), "c");
  EXPECT_EQ(b.value()->localizedString("A"), "code");  // development region, its code folder first
  EXPECT_EQ(b.value()->localizedString("B"), "b");
  EXPECT_EQ(b.value()->localizedString("D"), "plain");  // the table outside any .lproj
  b.value()->setPreferredLocalizationForTesting("en");  // malformed table: skipped, not fatal
  EXPECT_EQ(b.value()->localizedString("A"), "code");
}

TEST(Bundle, StringTablesAreReadOnce) {
  TempFolder t;
  t.write("S.bundle/Contents/Resources/en.lproj/Localizable.strings", "\"K\" = \"first\";");
  auto b = plat::Bundle::open(t.path() + "/S.bundle");
  ASSERT_TRUE(b);
  b.value()->setPreferredLocalizationForTesting("en");
  EXPECT_EQ(b.value()->localizedString("K"), "first");
  t.write("S.bundle/Contents/Resources/en.lproj/Localizable.strings", "\"K\" = \"second\";");
  EXPECT_EQ(b.value()->localizedString("K"), "first");
}

TEST(Bundle, AnApplicationFindsItselfAsTheMainBundle) {
  const std::string program = std::string(OV_TEST_APP_PATH) + "/Contents/MacOS/OVTestApp";
  FILE* p = popen(("'" + program + "'").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  std::array<char, 1024> buf{};
  for (int i = 0; i < 100 && fgets(buf.data(), buf.size(), p); ++i) out += buf.data();
  ASSERT_EQ(pclose(p), 0) << out;
  auto app = plat::Bundle::open(OV_TEST_APP_PATH);
  ASSERT_TRUE(app);
  EXPECT_EQ(out, "identifier=com.orvek.platform.testapp\n"
                 "path=" + app.value()->path() + "\n"
                 "plugins=" + app.value()->path() + "/Contents/PlugIns\n"
                 "title=Test application\n"
                 "loaded=1\n"
                 "classbundle=main\n");
}

TEST(Bundle, MainBundleOfAPlainProgram) {
  auto main = plat::Bundle::main();
  ASSERT_TRUE(main);
  EXPECT_EQ(main, plat::Bundle::main());
  EXPECT_EQ(main->name(), "bundle_bundle_test");
  EXPECT_TRUE(main->load());
  EXPECT_NE(main->symbol("PlatRetain"), nullptr);  // the program and what it links
  auto b = testBundle();
  plat::Bundle::setMain(b);
  EXPECT_EQ(plat::Bundle::main(), b);
  plat::Bundle::setMain(main);
}

}  // namespace
