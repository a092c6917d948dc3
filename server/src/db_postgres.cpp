// The shared engine: a PostgreSQL server reached through libpq, for several instances at once.
#include <libpq-fe.h>
#include <poll.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "db.hpp"

namespace gallery {

namespace {

constexpr Oid bytea_oid = 17;
constexpr Oid bool_oid = 16;

struct ConnCloser {
    void operator()(PGconn* c) const { PQfinish(c); }
};
struct ResultClearer {
    void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultClearer>;

// libpq's messages end with a line break and may span several lines; one line is shown.
std::string first_line(const char* message) {
    std::string text = message != nullptr ? message : "";
    if (auto nl = text.find('\n'); nl != std::string::npos) {
        text.resize(nl);
    }
    return text.empty() ? std::string("unknown error") : text;
}

void note_sqlstate(const char* state) {
    if (state == nullptr) {
        return;
    }
    const std::string_view s(state);
    if (s == "53100") {
        note_fault(Fault::DiskFull);
    } else if (s == "25006") {
        note_fault(Fault::ReadOnly);
    } else if (s == "53300" || s.substr(0, 2) == "08" || s.substr(0, 3) == "57P") {
        // Too many connections, a lost connection, a server shutting down or starting.
        note_fault(Fault::Unavailable);
    }
}

// "?" parameters become "$1", "$2"...; the service's statements hold no "?" in literals.
std::string numbered_parameters(const char* sql) {
    std::string out;
    int n = 0;
    for (const char* p = sql; *p != '\0'; ++p) {
        if (*p == '?') {
            out += fmt::format("${}", ++n);
        } else {
            out += *p;
        }
    }
    return out;
}

class PgDatabase;

class PgStatement final : public Statement {
public:
    PgStatement(PgDatabase& db, std::string sql)
        : db_(db)
        , sql_(std::move(sql)) {}

    void bind_text(int index, std::string_view text) override {
        // A text parameter travels as a C string: a NUL would cut it short without a word.
        if (text.find('\0') != std::string_view::npos) {
            bind_error_ = "PostgreSQL text cannot hold a NUL character";
        }
        slot(index) = Param{std::string(text), 0, 0};
    }
    void bind_integer(int index, std::int64_t value) override {
        slot(index) = Param{std::to_string(value), 0, 0};
    }
    void bind_blob(int index, const void* data, std::size_t size) override {
        slot(index) = Param{std::string(static_cast<const char*>(data), size), bytea_oid, 1};
    }
    void bind_null(int index) override { slot(index) = std::nullopt; }

    Step step() override;

    std::string text(int column) const override {
        if (PQgetisnull(result_.get(), row_, column)) {
            return {};
        }
        const char* value = PQgetvalue(result_.get(), row_, column);
        if (PQftype(result_.get(), column) != bytea_oid) {
            return std::string(value,
                               static_cast<std::size_t>(PQgetlength(result_.get(), row_, column)));
        }
        std::size_t length = 0;
        unsigned char* raw =
            PQunescapeBytea(reinterpret_cast<const unsigned char*>(value), &length);
        std::string out(reinterpret_cast<const char*>(raw), length);
        PQfreemem(raw);
        return out;
    }
    std::int64_t integer(int column) const override {
        const char* value = PQgetvalue(result_.get(), row_, column);
        if (PQftype(result_.get(), column) == bool_oid) {
            return value[0] == 't' ? 1 : 0;
        }
        return std::strtoll(value, nullptr, 10);
    }
    bool is_null(int column) const override {
        return PQgetisnull(result_.get(), row_, column) != 0;
    }
    std::string error() const override { return error_; }
    void reset() override {
        params_.clear();
        result_.reset();
        executed_ = false;
        row_ = -1;
        bind_error_.clear();
    }

private:
    struct Param {
        std::string value;
        Oid type;
        int format;
    };
    std::optional<Param>& slot(int index) {
        if (params_.size() < static_cast<std::size_t>(index)) {
            params_.resize(static_cast<std::size_t>(index));
        }
        return params_[static_cast<std::size_t>(index) - 1];
    }

    PgDatabase& db_;
    std::string sql_;
    std::vector<std::optional<Param>> params_;
    Result result_;
    bool executed_ = false;
    int row_ = -1;
    std::string error_;
    std::string bind_error_;
};

class PgDatabase final : public Database {
public:
    explicit PgDatabase(PGconn* conn)
        : conn_(conn) {}

    Dialect dialect() const override { return Dialect::Postgres; }

    Query query(const char* sql) override {
        auto it = cache_.find(sql);
        if (it == cache_.end()) {
            it = cache_.emplace(sql, std::make_unique<PgStatement>(*this, numbered_parameters(sql)))
                     .first;
        }
        return Query(it->second.get(), {});
    }

    Outcome<void> exec(const char* sql) override {
        Result r(PQexec(conn_.get(), sql));
        return check(r.get());
    }

    std::int64_t changes() const override { return changes_; }

    bool usable() override {
        if (PQstatus(conn_.get()) != CONNECTION_OK ||
            PQtransactionStatus(conn_.get()) != PQTRANS_IDLE) {
            return false;
        }
        // Between two statements the server sends nothing unasked, unless it ends the session
        // (a restart, pg_terminate_backend) or closed it: anything to read means it is lost,
        // found out without a round trip.
        pollfd p{PQsocket(conn_.get()), POLLIN, 0};
        return p.fd >= 0 && ::poll(&p, 1, 0) == 0;
    }

    Outcome<void> check_writable() override {
        Result r(PQexec(conn_.get(), "SHOW transaction_read_only"));
        if (auto c = check(r.get()); !c) {
            return c;
        }
        if (PQntuples(r.get()) == 1 && std::strcmp(PQgetvalue(r.get(), 0, 0), "on") == 0) {
            return tl::unexpected(std::string("the PostgreSQL server accepts no writes "
                                              "(a standby, or default_transaction_read_only)"));
        }
        return {};
    }

    PGconn* conn() const { return conn_.get(); }

    // The outcome of a finished command; remembers how many rows it changed.
    Outcome<void> check(PGresult* r) {
        const ExecStatusType status = r != nullptr ? PQresultStatus(r) : PGRES_FATAL_ERROR;
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
            const char* tuples = PQcmdTuples(r);
            changes_ = tuples[0] != '\0' ? std::strtoll(tuples, nullptr, 10) : 0;
            return {};
        }
        if (r != nullptr) {
            note_sqlstate(PQresultErrorField(r, PG_DIAG_SQLSTATE));
        }
        if (PQstatus(conn_.get()) != CONNECTION_OK) {
            note_fault(Fault::Unavailable);
        }
        const char* message = r != nullptr ? PQresultErrorMessage(r) : nullptr;
        if (message == nullptr || message[0] == '\0') {
            message = PQerrorMessage(conn_.get());
        }
        return tl::unexpected(fmt::format("postgresql: {}", first_line(message)));
    }

private:
    std::unique_ptr<PGconn, ConnCloser> conn_;
    std::unordered_map<std::string, std::unique_ptr<PgStatement>> cache_;
    std::int64_t changes_ = 0;
};

Statement::Step PgStatement::step() {
    if (!executed_) {
        executed_ = true;
        if (!bind_error_.empty()) {
            error_ = "postgresql: " + bind_error_;
            return Step::Error;
        }
        std::vector<const char*> values;
        std::vector<int> lengths, formats;
        std::vector<Oid> types;
        for (const auto& p : params_) {
            values.push_back(p ? p->value.c_str() : nullptr);
            lengths.push_back(p ? static_cast<int>(p->value.size()) : 0);
            formats.push_back(p ? p->format : 0);
            types.push_back(p ? p->type : 0);
        }
        result_.reset(PQexecParams(db_.conn(), sql_.c_str(), static_cast<int>(params_.size()),
                                   types.data(), values.data(), lengths.data(), formats.data(), 0));
        if (auto r = db_.check(result_.get()); !r) {
            error_ = r.error();
            result_.reset();
            return Step::Error;
        }
        row_ = -1;
    }
    if (!result_ || ++row_ >= PQntuples(result_.get())) {
        return Step::Done;
    }
    return Step::Row;
}

void ignore_notice(void*, const char*) {}

} // namespace

Outcome<std::unique_ptr<Database>> Database::open_postgres(const std::string& url) {
    std::unique_ptr<PGconn, ConnCloser> conn(PQconnectdb(url.c_str()));
    if (conn == nullptr) {
        return tl::unexpected(std::string("cannot connect to the database: out of memory"));
    }
    if (PQstatus(conn.get()) != CONNECTION_OK) {
        note_fault(Fault::Unavailable);
        return tl::unexpected(fmt::format("cannot connect to the database {}: {}",
                                          redact_database_url(url),
                                          first_line(PQerrorMessage(conn.get()))));
    }
    // Notices ("relation already exists, skipping") are not the operator's business.
    PQsetNoticeProcessor(conn.get(), ignore_notice, nullptr);
    std::unique_ptr<Database> db(new PgDatabase(conn.release()));
    // Times are written by the service itself; the session's own settings must not matter.
    if (auto r = db->exec("SET TIME ZONE 'UTC'; SET client_min_messages = warning"); !r) {
        return tl::unexpected(r.error());
    }
    return db;
}

} // namespace gallery
