#define PCRE2_CODE_UNIT_WIDTH 8
#include "collect/command_pattern.h"

#include <pcre2.h>

namespace {

// Bounds of one search: enough for any sane pattern on a command line of
// some kilobytes, and milliseconds at worst.
constexpr std::uint32_t kMatchLimit = 1'000'000;
constexpr std::uint32_t kDepthLimit = 10'000;

}  // namespace

void CommandPattern::Free::operator()(pcre2_real_code_8* code) const { pcre2_code_free(code); }

CommandPattern::CommandPattern(const std::string& pattern) {
  int error_code = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                    PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &error_code, &offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR message[256] = {};
    pcre2_get_error_message(error_code, message, sizeof message);
    error_ = std::string(reinterpret_cast<const char*>(message)) + " at offset " +
             std::to_string(offset);
    return;
  }
  code_.reset(code);
}

CommandPattern::~CommandPattern() = default;
CommandPattern::CommandPattern(CommandPattern&&) noexcept = default;
CommandPattern& CommandPattern::operator=(CommandPattern&&) noexcept = default;

bool CommandPattern::matches(std::string_view command_line) const {
  if (!code_) return false;
  // Match data and context per search: one compiled pattern may be used by
  // several threads at once.
  std::unique_ptr<pcre2_match_data, void (*)(pcre2_match_data*)> data(
      pcre2_match_data_create_from_pattern(code_.get(), nullptr), pcre2_match_data_free);
  std::unique_ptr<pcre2_match_context, void (*)(pcre2_match_context*)> context(
      pcre2_match_context_create(nullptr), pcre2_match_context_free);
  if (!data || !context) return false;
  pcre2_set_match_limit(context.get(), kMatchLimit);
  pcre2_set_depth_limit(context.get(), kDepthLimit);
  const int rc = pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(command_line.data()),
                             command_line.size(), 0, 0, data.get(), context.get());
  return rc >= 0;
}
