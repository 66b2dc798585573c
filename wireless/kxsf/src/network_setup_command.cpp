/*
 * Runs the system's network setup tool to read and switch Wi-Fi power and to join a network. With
 * an authorization in hand, Run starts the tool directly; without one it wraps the words in an
 * administrator script, parses that text again and asks for the right on the spot. Both ways end
 * in a dictionary with a Return code and, on success, the text the tool printed. The public calls
 * reduce that to a bool or a code, reading the text where the code alone proves too little.
 */
#include "kxsf/network_setup_command.h"

#include "kxsf/helper_protocol.h"
#include "kxsf/os_version.h"
#include "plat/clock.h"
#include "plat/system.h"

#include <atomic>

namespace {

constexpr size_t kMaxArguments = 9;
constexpr int kJoinTries = 10;
constexpr auto kJoinTime = std::chrono::seconds(30);
// Atomic because a test may change the join time while a join reads it on another thread.
std::atomic<int64_t> gJoinTimeSec{kJoinTime.count()};
constexpr std::string_view kScriptHead = "do shell script \"";
constexpr std::string_view kScriptTail = "\" with administrator privileges";

// Return is 0 for success, 1 for a cancelled authorization and 2 for other failures. Result is set
// only on success with non-empty text, so readers must cope without it.
plat::Value answer(int ret, const std::optional<std::string>& result = std::nullopt) {
  plat::Value a = plat::Value::dictionary();
  a.set("Return", plat::Value::integer(ret, plat::IntWidth::W32));
  if (ret == 0 && result && !result->empty()) a.set("Result", plat::Value::string(*result));
  return a;
}

int returnOf(const plat::Value& a) {
  if (auto r = a.get("Return").asInteger()) return static_cast<int>(*r);
  return 2;
}

// A final newline adds no empty line: "a\nb\n" gives a and b. The views point into the given text,
// which must outlive them.
std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace

bool KXSFPowerAnswerIsOn(std::string_view text) {
  // "Wi-Fi Power (en1): On"; an error text that happens to hold "on" is not an answer.
  for (auto line : linesOf(text)) {
    // The last ": " is used, so what follows is the bare value, and it must equal On as a whole.
    size_t colon = line.rfind(": ");
    if (colon != std::string_view::npos && line.find("Power") != std::string_view::npos &&
        plat::equalsCaseInsensitive(line.substr(colon + 2), "On"))
      return true;
  }
  return false;
}

bool KXSFNetworkAnswerNames(std::string_view text, std::string_view name) {
  // "Current Wi-Fi Network: Home" names Home, and not Home-5G.
  constexpr std::string_view kMark = "Network: ";
  for (auto line : linesOf(text)) {
    if (line.substr(0, 8) != "Current ") continue;
    // The first mark is used, so a network name that itself contains "Network: " is still compared
    // whole.
    size_t at = line.find(kMark);
    if (at != std::string_view::npos && line.substr(at + kMark.size()) == name) return true;
  }
  return false;
}

KXSFNetworkSetupCommand::KXSFNetworkSetupCommand(std::shared_ptr<KXSFNetworkInterface> interface,
                                                 std::shared_ptr<plat::security::Authority> scriptAuthority)
    : m_objIEEE80211NetworkInterface(std::move(interface)),
      m_ScriptAuthority(scriptAuthority ? std::move(scriptAuthority) : plat::security::defaultAuthority()),
      m_NetworkService(OSVersion() < 100700 ? "AirPort" : "Wi-Fi") {}

void KXSFNetworkSetupCommand::SetAuthorization(std::shared_ptr<KXSFAuthorization> authorization) {
  m_Authorization = std::move(authorization);
}

std::string KXSFNetworkSetupCommand::ToolPath() { return plat::resolvePath("/usr/sbin/networksetup"); }

// A null value means the tool was not run: there is no right, or more than kMaxArguments
// arguments. Callers test for null before they read the code.
plat::Value KXSFNetworkSetupCommand::DoCommandWithPath(const std::string& path, const std::vector<std::string>& arguments) {
  if (!HasRight() || arguments.size() > kMaxArguments) return {};
  std::vector<const char*> argv;
  // These pointers borrow from the arguments, which must stay unchanged until the call returns.
  // The list ends with a null pointer and does not include the tool's own path.
  for (const auto& a : arguments) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  std::optional<std::string> reply;
  int exitCode = -1;
  int st = m_Authorization->executeWithPrivileges(path.c_str(), argv.data(), &reply, &exitCode);
  if (st == kKXSFAuthorizationCanceled) return answer(1);
  // A tool that says it failed has failed, whatever it printed.
  // -1 here is the helper tool's "not reported"; a run whose end could not be read fails above.
  if (st != 0 || exitCode > 0) return answer(2);
  return answer(0, reply);
}

// Two layers of quoting: first the shell's for each word, then the script string's for backslashes
// and double quotes. The word a"b becomes 'a"b' and then 'a\"b'.
std::string KXSFNetworkSetupCommand::ScriptSource(const std::vector<std::string>& words) {
  std::string source(kScriptHead);
  for (char c : KXSFJoinCommandLine(words)) {
    if (c == '\\' || c == '"') source += '\\';
    source += c;
  }
  source += kScriptTail;
  return source;
}

// Undoes ScriptSource and refuses other text. The first unescaped double quote must begin the
// exact tail, so nothing can follow the command inside the script.
std::optional<std::vector<std::string>> KXSFNetworkSetupCommand::WordsOfScript(const std::string& source) {
  std::string_view s(source);
  if (s.substr(0, kScriptHead.size()) != kScriptHead) return std::nullopt;
  s.remove_prefix(kScriptHead.size());
  std::string line;
  size_t i = 0;
  for (; i < s.size() && s[i] != '"'; ++i) {
    if (s[i] == '\\') {
      if (i + 1 >= s.size() || (s[i + 1] != '\\' && s[i + 1] != '"')) return std::nullopt;
      ++i;
    }
    line += s[i];
  }
  if (s.substr(i) != kScriptTail) return std::nullopt;
  return KXSFSplitCommandLine(line);
}

void KXSFNetworkSetupCommand::SetJoinTimeForTesting(std::chrono::seconds time) {
  // Zero or a negative time brings back the default.
  gJoinTimeSec = time.count() > 0 ? time.count() : kJoinTime.count();
}

plat::Value KXSFNetworkSetupCommand::DoScriptWithSource(const std::string& source) {
  auto words = WordsOfScript(source);
  if (!words || words->empty()) return answer(2);
  // The script asks for the right itself, each time, as the system's administrator script does.
  KXSFAuthorization admin(m_ScriptAuthority);
  if (!admin.create()) return answer(2);
  std::vector<const char*> argv;
  for (size_t i = 1; i < words->size(); ++i) argv.push_back((*words)[i].c_str());
  argv.push_back(nullptr);
  std::optional<std::string> reply;
  int exitCode = -1;
  int st = admin.executeWithPrivileges((*words)[0].c_str(), argv.data(), &reply, &exitCode);
  // Stricter than DoCommandWithPath: an exit code that was not reported, still -1, counts as
  // failure here.
  if (st != 0 || exitCode != 0) return answer(2);  // a script whose command fails has no result
  // Removes one trailing newline; earlier ones stay.
  if (reply && !reply->empty() && reply->back() == '\n') reply->pop_back();
  return answer(0, reply);
}

plat::Value KXSFNetworkSetupCommand::Run(const std::vector<std::string>& arguments) {
  // The direct way can answer 1 for a cancelled request, whereas the script way reports that as 2.
  if (HasRight()) return DoCommandWithPath(ToolPath(), arguments);
  std::vector<std::string> words{ToolPath()};
  words.insert(words.end(), arguments.begin(), arguments.end());
  return DoScriptWithSource(ScriptSource(words));
}

bool KXSFNetworkSetupCommand::IsAirPortPowerOn() {
  if (!m_objIEEE80211NetworkInterface) return false;
  plat::Value a = Run({"-getairportpower", m_objIEEE80211NetworkInterface->BSDName()});
  return !a.isNull() && returnOf(a) == 0 && KXSFPowerAnswerIsOn(a.get("Result").str());
}

int KXSFNetworkSetupCommand::SetAirPortPower(bool on) {
  if (!m_objIEEE80211NetworkInterface) return 2;
  plat::Value a = Run({"-setairportpower", m_objIEEE80211NetworkInterface->BSDName(), on ? "on" : "off"});
  return a.isNull() ? 2 : returnOf(a);
}

int KXSFNetworkSetupCommand::SetAirPortNetworkWithESSIDName(const std::string& name, const std::string& password) {
  if (!m_objIEEE80211NetworkInterface) return 2;
  const std::string& bsd = m_objIEEE80211NetworkInterface->BSDName();
  // The service is switched to DHCP before the join, and a failure here ends the call with that
  // code and no join attempt.
  plat::Value dhcp = Run({"-setdhcp", m_NetworkService});
  if (dhcp.isNull()) return 2;
  if (int r = returnOf(dhcp); r != 0) return r;
  // The network tool takes the password only as an argument.
  const std::vector<std::string> join{"-setairportnetwork", bsd, name, password};
  // Without a held right each run would ask for it again, so there is one attempt, with no retry
  // and no look at the current network.
  if (!HasRight()) return returnOf(Run(join));
  const plat::Duration deadline = plat::deadlineAfter(std::chrono::seconds(gJoinTimeSec.load()));
  int last = 2;
  for (int tries = 0; tries < kJoinTries; ++tries) {
    plat::Value a = DoCommandWithPath(ToolPath(), join);
    last = a.isNull() ? 2 : returnOf(a);
    if (last == 0) {
      // The tool's success code is not enough; the interface must also report exactly this name as
      // its current network.
      plat::Value current = DoCommandWithPath(ToolPath(), {"-getairportnetwork", bsd});
      if (!current.isNull() && returnOf(current) == 0 && KXSFNetworkAnswerNames(current.get("Result").str(), name)) return 0;
    }
    // Checked after an attempt, so the first one runs even with no time left, and an attempt under
    // way is not cut short. With ten tries there are at most nine pauses of a second.
    if (plat::now() >= deadline) break;
    if (tries + 1 < kJoinTries) plat::sleepFor(std::chrono::seconds(1));
  }
  // A join the tool accepted but that never showed up as the current network did not happen.
  return last == 0 ? 2 : last;
}
