#include "lib.hpp"

int main() {
    orrisdune::run();
}
