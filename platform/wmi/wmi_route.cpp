/*
 * Splits the first stage of a shell command into words, using only the quoting rules it models, so
 * the stage can be classified for routing. Single quotes, double quotes and backslashes are
 * resolved as the shell would resolve them, and the text after the first '|' goes to rest.
 * Anything it does not model, such as expansions, redirections, globs or control operators, makes
 * first_stage return nullopt. routed_kind then classifies the words.
 */
#include "wmi_route.h"

#include <cstring>

namespace kest::wmi {

std::optional<FirstStage> first_stage(std::string_view command) {
  FirstStage stage;
  std::string word;
  bool in_word = false;
  std::size_t i = 0;
  const auto end_word = [&] {
    if (in_word) stage.words.push_back(std::move(word));
    word.clear();
    in_word = false;
  };
  while (i < command.size()) {
    const char c = command[i];
    if (c == ' ' || c == '\t') {
      end_word();
      ++i;
    } else if (c == '|') {
      // '||' is an or-list, not a pipe, so the stage cannot be split here.
      if (i + 1 < command.size() && command[i + 1] == '|') return std::nullopt;
      end_word();
      stage.rest = std::string(command.substr(i + 1));
      break;
    } else if (c == '\'') {
      // Inside single quotes everything is literal up to the next quote. Adjacent quoted parts
      // join one word: a'b c'd gives "ab cd".
      const std::size_t close = command.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      word.append(command.substr(i + 1, close - i - 1));
      in_word = true;
      i = close + 1;
    } else if (c == '"') {
      ++i;
      in_word = true;
      while (true) {
        if (i >= command.size()) return std::nullopt;
        const char d = command[i];
        if (d == '"') break;
        // An unescaped $ or backtick would expand inside double quotes, which is not modelled.
        if (d == '$' || d == '`') return std::nullopt;
        if (d == '\\' && i + 1 < command.size() &&
            std::strchr("$`\"\\\n", command[i + 1]) != nullptr) {
          if (command[i + 1] != '\n') word += command[i + 1];
          i += 2;
          continue;
        }
        word += d;
        ++i;
      }
      ++i;
    } else if (c == '\\') {
      // Outside quotes a backslash makes the next character literal; a trailing backslash or a
      // line continuation is refused.
      if (i + 1 >= command.size() || command[i + 1] == '\n') return std::nullopt;
      word += command[i + 1];
      in_word = true;
      i += 2;
    } else if (std::strchr("$`;&<>(){}#*?[]~\n\r=", c) != nullptr) {
      // '=' only matters before the command (an assignment) or as "~=":
      // anywhere inside a word it is plain.
      if (c == '=' && !stage.words.empty()) {
        word += c;
        in_word = true;
        ++i;
        continue;
      }
      if (c == '#' && in_word) {  // a '#' inside a word starts no comment
        word += c;
        ++i;
        continue;
      }
      // Reached for every other listed character, and for '=' in the first word, as in FOO=1 cmd.
      return std::nullopt;
    } else {
      word += c;
      in_word = true;
      ++i;
    }
  }
  end_word();
  // A blank first stage such as " | x" has no program and is rejected.
  if (stage.words.empty()) return std::nullopt;
  return stage;
}

Routed routed_kind(const FirstStage& stage) {
  const std::vector<std::string>& w = stage.words;
  // Relies on w having at least one word, which first_stage guarantees; kest-wmic also needs an
  // argument.
  if (w[0] == "kest-wmic" && w.size() >= 2) return Routed::kWmiQuery;
  // Needs a fifth word after the action, as in "net rpc service start X".
  if (w[0] == "net" && w.size() >= 5 && w[1] == "rpc" && w[2] == "service" &&
      (w[3] == "status" || w[3] == "start"))
    return Routed::kService;
  return Routed::kNone;
}

}  // namespace kest::wmi
