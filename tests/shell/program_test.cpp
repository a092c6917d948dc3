// The program as a process: its fatal start-up path.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

// Runs the real program in a child process without a display and checks its exit status and the
// exact text it writes to standard error, which comes back through a pipe.
struct Outcome {
    int status;
    std::string error_output;
};

// Runs the program with a bare environment and no display to open.
Outcome run_without_display() {
    int err[2];
    EXPECT_EQ(pipe(err), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(err[1], STDERR_FILENO);
        close(err[0]);
        char* const argv[] = {const_cast<char*>(ORRISDUNE_PROGRAM), nullptr};
        char* const envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"),
                              const_cast<char*>("GSETTINGS_BACKEND=memory"), nullptr};
        execve(ORRISDUNE_PROGRAM, argv, envp);
        _exit(127);
    }
    // The parent's copy of the write end must go, or the read loop below would never see end of
    // file.
    close(err[1]);
    std::string output;
    char buffer[512];
    // Drained before waitpid, since a child blocked on a full pipe would never exit.
    for (ssize_t n; (n = read(err[0], buffer, sizeof buffer)) > 0;)
        output.append(buffer, static_cast<std::size_t>(n));
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

TEST(Program, WithoutADisplayItStopsWithStatus101AndSaysWhy) {
    const auto outcome = run_without_display();
    EXPECT_EQ(outcome.status, 101);
    EXPECT_EQ(outcome.error_output,
              "error while running the application: cannot open the display\n");
}

} // namespace
