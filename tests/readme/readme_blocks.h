// The command blocks of a Markdown file, by the rule README.md follows:
//
//   - a fenced block opened with ```sh holds commands, run in order at the repository's root;
//   - a fenced block opened with ```text directly after it (only blank lines between) is
//     what those commands print on stdout;
//   - a line `<!-- board: PATH -->` before a command block runs it on that board (PATH from
//     the repository's root) instead of sim/boards/default.json; `<!-- skip: WHY -->`
//     marks a block that shows a shape or needs what a test doesn't have.
//
// Other fenced blocks are text. A marker that no command block follows, or an output block
// that follows none, is an error, so that a slip in the file cannot drop an example unseen.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velka_test {

inline constexpr char kDefaultBoard[] = "sim/boards/default.json";

struct CommandBlock {
    int line = 0;                       // of the opening fence, from 1
    std::string board = kDefaultBoard;  // where it runs
    std::string skip;                   // why it does not run; empty: it runs
    std::string commands;
    std::optional<std::string> output;  // what stdout must be
};

// False with *error naming the line when the file breaks the rule.
bool parse_command_blocks(const std::string &markdown, std::vector<CommandBlock> *blocks,
                          std::string *error);

}  // namespace velka_test
