/*
 * Hands control to run() and exits with 0 once it returns.
 */
#include "shell/startup.hpp"

int main() {
    orrisdune::run();
}
