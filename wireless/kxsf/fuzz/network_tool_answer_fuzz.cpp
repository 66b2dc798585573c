// What the network tool prints, read back by the wireless library: the power and current
// network answers on any text, and an administrator script read back into its words.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kxsf/network_setup_command.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)KXSFPowerAnswerIsOn(text);
  const size_t cut = size / 2;
  const std::string_view answer = std::string_view(text).substr(0, cut);
  const std::string_view name = std::string_view(text).substr(cut);
  (void)KXSFNetworkAnswerNames(answer, name);
  // The tool's own line for a name names it.
  if (name.find('\n') == std::string_view::npos &&
      !KXSFNetworkAnswerNames("Current Wi-Fi Network: " + std::string(name), name))
    std::abort();
  if (auto words = KXSFNetworkSetupCommand::WordsOfScript(text)) {
    auto again = KXSFNetworkSetupCommand::WordsOfScript(KXSFNetworkSetupCommand::ScriptSource(*words));
    if (!again || *again != *words) std::abort();
  }
  return 0;
}
