// Runs a suite of the program's tests with the records on PostgreSQL: one throw-away server per
// test process, its URL in ORRISDUNE_GALLERY_DATABASE, which every command the tests start
// inherits.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "pg_server.hpp"

namespace {

class PostgresEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (!gallery_test::PgServer::available()) {
            GTEST_SKIP() << "PostgreSQL 15 is not installed (scripts/bootstrap installs it)";
        }
        server_ = std::make_unique<gallery_test::PgServer>();
        ::setenv("ORRISDUNE_GALLERY_DATABASE", server_->create_database("gallery").c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("ORRISDUNE_GALLERY_DATABASE");
        server_.reset();
    }

private:
    std::unique_ptr<gallery_test::PgServer> server_;
};

[[maybe_unused]] const auto* const environment =
    ::testing::AddGlobalTestEnvironment(new PostgresEnvironment);

} // namespace
