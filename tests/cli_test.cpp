/*
 * Runs the built command-line program through the shell and checks what a caller sees of it: its
 * standard output and its exit status. Tests build an argument string, quoting the parts the shell
 * must not touch, and hand it to cli(), which feeds standard input from a file and returns a Run.
 * Standard error is thrown away, so no test here depends on its wording. The expected output is
 * mostly compared byte for byte, line ends included.
 */
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <utility>
#include <vector>

namespace orrisdune {
namespace {

using testing::TempDir;
using testing::write_file;

struct Run {
    // The exit code, or -1 when the child did not exit normally, so a crash cannot pass for one of
    // the expected codes.
    int status;
    std::string out;
};

// Wraps a string in single quotes for the shell. Nothing can be escaped inside those, so a quote
// in the text closes them, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs the CLI through the shell; `stdin_text` is piped in when given.
Run cli(const std::string& args, const std::string& stdin_text = {}) {
    TempDir tmp;
    // The file is written even when there is no input, so a command that reads "-" meets the end
    // of its input at once instead of waiting on the test runner's own. `tmp` must live until the
    // child has ended.
    const std::string input = tmp / "stdin";
    write_file(input, stdin_text);
    // `args` goes in unquoted, so that it can hold several words; callers quote the JSON
    // themselves.
    const std::string command =
        std::string(ORRISDUNE_CLI) + " " + args + " <" + quote(input) + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    char buffer[4096];
    // Reads until the child closes its output, and only then reaps it: closing the pipe earlier
    // could break a child that is still writing.
    while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe))
        out.append(buffer, n);
    const int status = pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(Cli, AnswersAsOneJsonLineWithTheExitStatus) {
    TempDir dir;
    write_file(dir / "a.jpg", "x");
    struct Case {
        std::string args;
        int status;
        std::string out;
    };
    // Status 1 is a command that failed and still answers in JSON on standard output; status 2 is
    // a wrong command line, which prints nothing there.
    const Case cases[] = {
        {"list_images " + quote(R"({"folder":")" + dir.str() + R"("})"), 0,
         R"({"ok":[{"path":")" + dir.str() +
             R"(/a.jpg","fileName":"a.jpg"}]})"
             "\n"},
        {"list_images " + quote(R"({"folder":"/no/such"})"), 1,
         R"({"error":{"code":"notADirectory","path":"/no/such"}})"
         "\n"},
        {"list_images", 1,
         R"({"error":"invalid args `folder` for command `list_images`: command list_images missing required key folder"})"
         "\n"},
        {"nope", 1,
         R"({"error":"Command nope not found"})"
         "\n"},
        {"", 2, ""},
        {"list_images {} extra", 2, ""},
    };
    for (const auto& c : cases) {
        const auto run = cli(c.args);
        EXPECT_EQ(run.status, c.status) << c.args;
        EXPECT_EQ(run.out, c.out) << c.args;
    }
}

// Every line of the help that names an API key is fed to a command reading "-",
// never written after the command itself.
TEST(Cli, HelpShowsTheKeyOnStandardInput) {
    const auto run = cli("--help");
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("usage: orrisdune-cli COMMAND [ARGS_JSON | -]"), std::string::npos);
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < run.out.size();) {
        const auto end = run.out.find('\n', start);
        // On a last line without a line end, `end` is npos and the length is huge; substr cuts it
        // to what is left.
        lines.push_back(run.out.substr(start, end - start));
        start = end == std::string::npos ? run.out.size() : end + 1;
    }
    std::size_t keyed = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find("\"apiKey\"") == std::string::npos)
            continue;
        ++keyed;
        EXPECT_EQ(lines[i].find("orrisdune-cli"), std::string::npos) << lines[i];
        // Stops the test here, because the next check looks at line i - 1.
        ASSERT_GT(i, 0u);
        EXPECT_NE(lines[i - 1].find("orrisdune-cli list_galleries - <<"), std::string::npos)
            << lines[i - 1];
    }
    // Without this count, a help text that names no key at all would pass the loop untested.
    EXPECT_EQ(keyed, 1u);
}

// The help names every command the core takes, each once.
TEST(Cli, HelpListsEveryCommand) {
    const std::string out = cli("--help").out;
    const auto start = out.find("Commands: ");
    ASSERT_NE(start, std::string::npos);
    const auto end = out.find('.', start);
    std::vector<std::string> named;
    std::string name;
    // 10 is the length of "Commands: ". The list runs to the first full stop, so no command name
    // may hold one.
    for (const char c : out.substr(start + 10, end - start - 10)) {
        if (c == ',' || c == ' ' || c == '\n') {
            // A comma followed by a space ends a name twice; the second time `name` is empty and
            // is skipped.
            if (!name.empty())
                named.push_back(std::exchange(name, {}));
        } else {
            name += c;
        }
    }
    // The last name is ended by the full stop, which is not part of the text looped over.
    if (!name.empty())
        named.push_back(name);
    // Sorting sets the help's own order aside but keeps duplicates, so a command listed twice
    // still fails.
    std::sort(named.begin(), named.end());
    EXPECT_EQ(named, (std::vector<std::string>{
                         "cancel_publish", "delete_gallery", "export_selected", "fetch_selections",
                         "list_galleries", "list_images", "load_api_key", "preview_watermark",
                         "publish_gallery", "store_api_key", "upload_logo"}));
}

TEST(Cli, ReadsArgumentsFromStandardInputAndPrintsEventsFirst) {
    TempDir source, out;
    write_file(source / "a.jpg", "A");
    const std::string args = R"({"sourceFolder":")" + source.str() + R"(","outputFolder":")" +
                             out.str() + R"(","fileNames":["a.jpg"]})";
    const auto run = cli("export_selected -", args);
    EXPECT_EQ(run.status, 0);
    // The common start of each event line. It leaves the payload and the outer object open, which
    // is why the pieces below end in two braces.
    const std::string e = R"({"event":"watermark://selection-export-progress","payload":)";
    EXPECT_EQ(run.out, e +
                           R"({"status":"started","total":1}})"
                           "\n" +
                           e +
                           R"({"status":"fileDone","fileName":"a.jpg","index":1,"total":1}})"
                           "\n" +
                           e +
                           R"({"status":"finished","succeeded":1,"failed":0}})"
                           "\n" +
                           R"({"ok":null})"
                           "\n");
}

} // namespace
} // namespace orrisdune
