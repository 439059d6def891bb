/*
 * Splits the Markdown into lines and walks them once with a shared cursor, `at`, that only moves
 * forward. run() takes a line at a time; at an opening fence body() consumes through the closing
 * one, and after a command block output() may consume a second fenced block. Markers gather in a
 * pending block until a command block takes them. The first error ends the walk, and blocks found
 * before it stay in the caller's vector.
 */
#include "tests/readme/readme_blocks.h"

#include <cstdint>
#include <sstream>

namespace velka_test {
namespace {

constexpr char kFence[] = "```";

bool starts_with(const std::string &s, const std::string &prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

// The value of a `<!-- NAME: VALUE -->` line, or nullopt.
std::optional<std::string> marker(const std::string &line, const std::string &name) {
    const std::string open = "<!-- " + name + ":";
    const std::string close = "-->";
    // The size check keeps the length passed to substr below from wrapping. The line must end in
    // the closing mark exactly; with a trailing space it is no marker.
    if (!starts_with(line, open) || line.size() < open.size() + close.size() ||
        line.compare(line.size() - close.size(), close.size(), close) != 0) {
        return std::nullopt;
    }
    std::string value = line.substr(open.size(), line.size() - open.size() - close.size());
    size_t first = value.find_first_not_of(' ');
    size_t last = value.find_last_not_of(' ');
    // A value of nothing but spaces gives an empty string, not nullopt, so the line still counts
    // as a marker.
    return first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
}

struct Parser {
    std::vector<std::string> lines;
    size_t at = 0;  // the next line
    std::string *error;

    bool fail(size_t line, const std::string &what) {
        *error = "line " + std::to_string(line + 1) + ": " + what;
        return false;
    }

    // The body of the fenced block whose opening fence is line `open`, just before `at`.
    bool body(size_t open, std::string *out) {
        for (; at < lines.size(); at++) {
            // Only a bare fence closes a block; a line such as ```sh inside it is body text.
            if (lines[at] == kFence) {
                at++;
                return true;
            }
            *out += lines[at] + "\n";
        }
        return fail(open, "a fenced block is not closed");
    }

    // After a command block: its output block, if one follows.
    bool output(CommandBlock *block) {
        // Looks ahead on a copy, so `at` stays put when no output block follows.
        size_t next = at;
        while (next < lines.size() && lines[next].empty()) {
            next++;
        }
        if (next == lines.size() || lines[next] != "```text") {
            return true;
        }
        at = next + 1;
        // Set before any text is read, so an empty output block demands empty stdout, while
        // nullopt demands nothing.
        block->output.emplace();
        return body(next, &*block->output);
    }

    bool run(std::vector<CommandBlock> *blocks) {
        CommandBlock pending;
        constexpr size_t kNoMarker = SIZE_MAX;
        size_t marker_line = kNoMarker;  // of the pending marker
        while (at < lines.size()) {
            size_t here = at++;
            const std::string &line = lines[here];
            if (std::optional<std::string> board = marker(line, "board")) {
                pending.board = *board;
                marker_line = here;
            } else if (std::optional<std::string> skip = marker(line, "skip")) {
                // An empty skip means the block runs, so a marker without a reason needs a
                // placeholder.
                pending.skip = skip->empty() ? "(no reason given)" : *skip;
                marker_line = here;
            } else if (line == "```sh") {
                pending.line = static_cast<int>(here) + 1;
                if (!body(here, &pending.commands) || !output(&pending)) {
                    return false;
                }
                blocks->push_back(pending);
                // Starts afresh so that this block's board and skip don't carry over to the next.
                pending = CommandBlock();
                marker_line = kNoMarker;
            } else if (line == "```text") {
                return fail(here, "an output block that follows no command block");
            } else if (starts_with(line, kFence)) {
                if (marker_line != kNoMarker) {
                    return fail(marker_line, "a marker that no command block follows");
                }
                // The body is still consumed, so markers shown inside it are not obeyed.
                std::string ignored;
                if (!body(here, &ignored)) {
                    return false;
                }
            }
        }
        return marker_line != kNoMarker
                   ? fail(marker_line, "a marker that no command block follows")
                   : true;
    }
};

}  // namespace

bool parse_command_blocks(const std::string &markdown, std::vector<CommandBlock> *blocks,
                          std::string *error) {
    Parser p{{}, 0, error};
    std::istringstream in(markdown);
    for (std::string line; std::getline(in, line);) {
        p.lines.push_back(line);
    }
    blocks->clear();
    return p.run(blocks);
}

}  // namespace velka_test
