/*
 * Rethrows the exception being handled to sort it by type; with none active, the bare throw would
 * terminate the program.
 */
#include "fault.hpp"

#include <exception>
#include <new>

namespace orrisdune {

std::string current_fault_text() {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return "not enough memory";
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unexpected failure";
    }
}

} // namespace orrisdune
