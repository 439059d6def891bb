// README.md's examples run as written: every command block, taken from the file itself, on
// a booted device of the board it names, in a directory that stands for the repository's
// root; each must exit 0 and print what the block after it shows.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/client/test_device.h"
#include "tests/common/default_board.h"
#include "tests/readme/readme_blocks.h"

namespace {

using velka_test::CommandBlock;
namespace fs = std::filesystem;

std::string slurp(const std::string &path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<CommandBlock> parse(const std::string &markdown, std::string *error) {
    std::vector<CommandBlock> blocks;
    error->clear();
    velka_test::parse_command_blocks(markdown, &blocks, error);
    return blocks;
}

// Catches an extraction that drops a block, its board, its skip reason or its output, or
// takes another language's block or an output block's text as commands.
TEST(ReadmeBlocks, ExtractsCommandsOutputsAndMarkers) {
    std::string error;
    std::vector<CommandBlock> blocks = parse(
        "```\n./dev run\n```\n"
        "text\n```sh\necho a\necho b\n```\n\n```text\na\nb\n```\n"
        "```json\n{}\n```\n"
        "<!-- board: sim/boards/chip-tools.json -->\n```sh\nx\n```\n"
        "```text\n```\n"
        "<!-- skip: a shape -->\n\n```sh\ny HEX\n```\n"
        "```sh\n```\n",
        &error);
    EXPECT_EQ(error, "");
    ASSERT_EQ(blocks.size(), 4u);
    EXPECT_EQ(blocks[0].line, 5);
    EXPECT_EQ(blocks[0].board, velka_test::kDefaultBoard);
    EXPECT_EQ(blocks[0].commands, "echo a\necho b\n");
    EXPECT_EQ(blocks[0].output, "a\nb\n");
    EXPECT_EQ(blocks[1].board, "sim/boards/chip-tools.json");
    EXPECT_EQ(blocks[1].commands, "x\n");
    EXPECT_EQ(blocks[1].output, "");
    EXPECT_EQ(blocks[2].skip, "a shape");
    EXPECT_EQ(blocks[2].board, velka_test::kDefaultBoard);
    EXPECT_EQ(blocks[2].output, std::nullopt);
    EXPECT_EQ(blocks[3].skip, "");
    EXPECT_EQ(blocks[3].commands, "");
}

// Catches a slip in the file (a marker that no command block follows, an output block
// without commands, an open fence) that would silently leave an example untested.
TEST(ReadmeBlocks, RefusesWhatBreaksTheRule) {
    const std::pair<const char *, const char *> cases[] = {
        {"<!-- board: b.json -->\n```\nplain\n```\n", "line 1: a marker that no command"},
        {"<!-- skip: why -->\n", "line 1: a marker that no command"},
        {"```sh\na\n```\nprose\n```text\na\n```\n", "line 5: an output block that follows"},
        {"```text\na\n```\n", "line 1: an output block that follows"},
        {"x\n```sh\na\n", "line 2: a fenced block is not closed"},
        {"```sh\na\n```\n```text\na\n", "line 4: a fenced block is not closed"},
    };
    for (const auto &[markdown, want] : cases) {
        SCOPED_TRACE(markdown);
        std::string error;
        parse(markdown, &error);
        EXPECT_EQ(error.rfind(want, 0), 0u) << error;
    }
}

// A directory that stands for the repository's root: the build, sim/ and base/ as links,
// and room for the files the examples make. Removed with everything made in it, unless
// VELKA_KEEP_TMP is set (each block's script, stdout and stderr are kept there).
class ExampleRoot {
public:
    ExampleRoot() {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/readme-examples-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("can't make " + pattern);
        }
        dir_ = pattern;
        fs::create_directory_symlink(fs::path(simclient::bin_dir()).parent_path(), dir_ + "/build");
        for (const char *sub : {"sim", "base"}) {
            fs::create_directory_symlink(simclient::source_dir() + "/" + sub, dir_ + "/" + sub);
        }
    }
    ~ExampleRoot() {
        devices_.clear();
        if (std::getenv("VELKA_KEEP_TMP") == nullptr) {
            fs::remove_all(dir_);
        }
    }

    // The device of a board, booted at its first use.
    const simclient::TestDevice &device(const std::string &board) {
        std::unique_ptr<simclient::TestDevice> &dev = devices_[board];
        if (!dev) {
            dev = std::make_unique<simclient::TestDevice>(
                board == velka_test::kDefaultBoard
                    ? default_board_.json()
                    : simclient::TestDevice::load_board(simclient::source_dir() + "/" + board));
        }
        return *dev;
    }

    struct Run {
        int status;
        std::string out, err;
    };

    // The block's commands in a shell of their own that stops at the first failure.
    Run run(const CommandBlock &block) {
        std::string name = dir_ + "/.block-" + std::to_string(block.line);
        std::ofstream(name + ".sh") << block.commands;
        std::string cmd = "cd " + dir_ + " && VELKA_RUN_DIR=" + device(block.board).run_dir() +
                          " timeout 60 bash -e -o pipefail " + name + ".sh >" + name + ".out 2>" +
                          name + ".err";
        int st = std::system(cmd.c_str());
        return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, slurp(name + ".out"), slurp(name + ".err")};
    }

private:
    std::string dir_;
    velka_test::DefaultBoard default_board_;  // the board ./dev run boots, with factory fuses
    std::map<std::string, std::unique_ptr<simclient::TestDevice>> devices_;
};

// Catches a README example that fails when pasted (a missing input file, a path that only
// works elsewhere, an option the tool does not take, a key the device refuses) or whose
// output differs from what the README shows.
TEST(ReadmeExamples, EveryCommandBlockRunsAsWritten) {
    std::string error;
    std::vector<CommandBlock> blocks = parse(slurp(simclient::source_dir() + "/README.md"), &error);
    ASSERT_EQ(error, "");
    int ran = 0;
    ExampleRoot root;
    for (const CommandBlock &block : blocks) {
        if (!block.skip.empty()) {
            continue;
        }
        SCOPED_TRACE("README.md:" + std::to_string(block.line) + " on " + block.board + "\n" +
                     block.commands);
        ExampleRoot::Run r = root.run(block);
        ran++;
        EXPECT_EQ(r.status, 0) << "stdout:\n" << r.out << "stderr:\n" << r.err;
        if (block.output) {
            EXPECT_EQ(r.out, *block.output) << "stderr:\n" << r.err;
        }
    }
    EXPECT_GE(ran, 10);
}

}  // namespace
