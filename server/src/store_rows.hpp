// The row readers and query helpers that the Store's query files share.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "store.hpp"

namespace gallery::rows {

// read_gallery takes these columns by position, so the two change together: the photo count and
// the selected count are columns 6 and 7, password_hash is column 12. A column added in the middle
// shifts every read after it. The query must name its galleries table `g`, since both subqueries
// refer to `g.seq`.
inline constexpr const char* gallery_columns =
    "g.seq, g.account_id, g.id, g.name, g.access_token, g.created_at,"
    " (SELECT count(*) FROM photos p WHERE p.gallery_seq = g.seq),"
    " (SELECT count(*) FROM photos p WHERE p.gallery_seq = g.seq AND p.selected <> 0),"
    " g.submitted_at, g.expires_at, g.selection_limit, g.locked, g.password_hash";

// Read by position in read_photo, from 0 for id to 9 for derived_type. The names carry no table
// alias, so a join with another table that has an `id` would make them ambiguous.
inline constexpr const char* photo_columns =
    "id, file_name, content_type, size, selected, note, derived,"
    " width, height, derived_type";

inline std::optional<std::string> optional_text(const Query& q, int column) {
    return q.is_null(column) ? std::nullopt : std::optional(q.text(column));
}
inline std::optional<std::int64_t> optional_integer(const Query& q, int column) {
    return q.is_null(column) ? std::nullopt : std::optional(q.integer(column));
}

inline GalleryInfo read_gallery(const Query& q) {
    GalleryInfo g;
    g.seq = q.integer(0);
    g.account_id = q.integer(1);
    g.id = q.text(2);
    g.name = q.text(3);
    g.access_token = q.text(4);
    g.created_at = q.text(5);
    g.photo_count = q.integer(6);
    g.selected_count = q.integer(7);
    g.submitted_at = optional_text(q, 8);
    g.expires_at = optional_text(q, 9);
    g.selection_limit = optional_integer(q, 10);
    g.locked = q.integer(11) != 0;
    g.password_hash = q.text(12);
    return g;
}

inline PhotoInfo read_photo(const Query& q) {
    PhotoInfo p;
    p.id = q.text(0);
    p.file_name = q.text(1);
    p.content_type = q.text(2);
    p.size = q.integer(3);
    p.selected = q.integer(4) != 0;
    p.note = q.text(5);
    p.derived = static_cast<DerivedState>(q.integer(6));
    // The display size and media type belong to finished copies; in the other states these fields
    // keep PhotoInfo's own defaults.
    if (p.derived == DerivedState::Made) {
        p.width = optional_integer(q, 7);
        p.height = optional_integer(q, 8);
        p.derived_type = q.text(9);
    }
    return p;
}

// Binds an optional value, or NULL.
template <class T> void bind_optional(Query& q, int index, const std::optional<T>& value) {
    if (value) {
        q.bind(index, *value);
    } else {
        q.bind_null(index);
    }
}

inline std::string format_time(const char* pattern) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    // Room for 31 characters and the terminator, so a pattern must expand to no more than that.
    char buffer[32];
    std::strftime(buffer, sizeof buffer, pattern, &tm);
    return buffer;
}

// Carries over only the error text, so a failed Outcome of one type can be returned as an Outcome
// of another.
template <class T> tl::unexpected<std::string> fail(const Outcome<T>& r) {
    return tl::unexpected(r.error());
}

// Every row of a bound query, each read by `read`.
template <class Read>
auto all_rows(Query& q, Read read) -> Outcome<std::vector<decltype(read(q))>> {
    std::vector<decltype(read(q))> out;
    while (q.step()) {
        out.push_back(read(q));
    }
    // step() gives false both after the last row and on a failure; ok() tells the two apart, and
    // rows gathered before a failure are dropped.
    if (auto r = q.ok(); !r) {
        return fail(r);
    }
    return out;
}

// The first row of a bound query, or nothing when it has none.
template <class Read>
auto first_row(Query& q, Read read) -> Outcome<std::optional<decltype(read(q))>> {
    if (q.step()) {
        return std::optional(read(q));
    }
    // A query without rows succeeds with an empty optional; only a failed step becomes an error.
    if (auto r = q.ok(); !r) {
        return fail(r);
    }
    return std::optional<decltype(read(q))>();
}

} // namespace gallery::rows
