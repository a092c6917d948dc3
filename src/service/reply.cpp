/*
 * Decodes the gallery service's JSON replies in two steps. The JSON reader's events are first
 * built into a tree of Nodes that keeps duplicate keys, then the decoders look members up in that
 * tree, so a required key given twice is refused instead of one copy silently winning. A required
 * member that is missing, null or of another kind makes the whole result nullopt, and one bad item
 * refuses a whole list. The added members never cause a refusal; when unreadable they stay unset.
 */
#include "service/reply.hpp"

#include "json_count.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <type_traits>
#include <vector>

namespace orrisdune::service {

namespace {

// A parsed JSON value that keeps every member of an object, duplicates included,
// and tells unsigned integers apart from every other number.
struct Node {
    enum class Kind : std::uint8_t { Null, Boolean, Unsigned, OtherNumber, String, Array, Object };
    Kind kind = Kind::Null;
    std::uint64_t number = 0;      // an unsigned integer's value; 1 or 0 for a boolean
    std::string text;              // a string's value
    std::vector<std::string> keys; // an object's keys, parallel to `items`
    std::vector<Node> items;

    static Node of(Kind kind) {
        Node node;
        node.kind = kind;
        return node;
    }
};

// Deeper nesting than any reply needs is refused, which also bounds recursion.
constexpr std::size_t max_depth = 128;

// Builds the tree without recursion: a container is first added to its parent, then filled in
// place through the pointer on top of stack_. For {"a":[1]} the object becomes the root, the array
// is filed under "a", and 1 goes into that array. A handler that returns false stops the parse.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
public:
    bool null() override { return add(Node{}); }
    bool boolean(bool value) override {
        auto node = Node::of(Node::Kind::Boolean);
        node.number = value ? 1 : 0;
        return add(std::move(node));
    }
    // All three number events share one test, so json_count() decides what is an unsigned integer,
    // not the event the reader chose.
    bool number_integer(number_integer_t value) override { return number(nlohmann::json(value)); }
    bool number_unsigned(number_unsigned_t value) override { return number(nlohmann::json(value)); }
    bool number_float(number_float_t value, const string_t&) override {
        return number(nlohmann::json(value));
    }
    bool string(string_t& value) override {
        auto node = Node::of(Node::Kind::String);
        node.text = std::move(value);
        return add(std::move(node));
    }
    // JSON text has no binary values; this event belongs to the library's binary formats.
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open(Node::Kind::Object); }
    // A key arrives before its value, so it waits here until add() files the two together.
    bool key(string_t& value) override {
        pending_key_ = std::move(value);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Node::Kind::Array); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

    // Gives the tree only once the outermost value is complete. The root is moved out while done_
    // stays set, so call this once.
    std::optional<Node> take() {
        if (!done_)
            return std::nullopt;
        return std::move(root_);
    }

private:
    bool number(const nlohmann::json& value) {
        const auto count = json_count(value);
        auto node = Node::of(count ? Node::Kind::Unsigned : Node::Kind::OtherNumber);
        node.number = count.value_or(0);
        return add(std::move(node));
    }
    bool open(Node::Kind kind) {
        // With 128 containers open, one more is refused, while a plain value at that depth still
        // passes. The recursion this limits is that of destroying nested Nodes.
        if (stack_.size() >= max_depth)
            return false;
        auto node = Node::of(kind);
        if (!add(std::move(node)))
            return false;
        // Taken after add(), when the node is in its final place. The pointer stays valid because
        // add() appends only to the innermost open container, so the vector holding an open child
        // cannot grow and move it.
        stack_.push_back(stack_.empty() ? &root_ : &stack_.back()->items.back());
        return true;
    }
    bool close() {
        stack_.pop_back();
        done_ = stack_.empty();
        return true;
    }
    bool add(Node node) {
        if (stack_.empty()) {
            root_ = std::move(node);
            // A plain value at the root is complete at once; an array or object is complete only
            // when close() empties the stack.
            done_ = root_.kind != Node::Kind::Array && root_.kind != Node::Kind::Object;
            return true;
        }
        // Only an object's items get a key, and each gets exactly one, which keeps `keys` and
        // `items` the same length.
        Node* parent = stack_.back();
        if (parent->kind == Node::Kind::Object)
            parent->keys.push_back(std::move(pending_key_));
        parent->items.push_back(std::move(node));
        return true;
    }

    Node root_;
    // The open containers, outermost first. They point into root_, so a builder must not be copied
    // or moved during a parse.
    std::vector<Node*> stack_;
    std::string pending_key_;
    bool done_ = false;
};

// UTF-8 byte-order mark: not JSON text (RFC 8259, section 8.1), though the JSON
// reader would skip it.
constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

std::optional<Node> parse(std::string_view body) {
    if (body.starts_with(byte_order_mark))
        return std::nullopt;
    TreeBuilder builder;
    bool ok = false;
    // Syntax errors come back as false through parse_error(). The catch is for exceptions thrown
    // while the tree grows, such as std::bad_alloc. The final `true` makes the reader refuse
    // anything but whitespace after the value.
    try {
        ok = nlohmann::json::sax_parse(body.begin(), body.end(), &builder,
                                       nlohmann::json::input_format_t::json, true);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!ok)
        return std::nullopt;
    return builder.take();
}

// The member `key` of an object when it appears exactly once and is not null.
const Node* member(const Node& object, std::string_view key) {
    const Node* found = nullptr;
    for (std::size_t i = 0; i < object.keys.size(); ++i) {
        if (object.keys[i] != key)
            continue;
        // A second match refuses the key even when both copies hold the same value.
        if (found)
            return nullptr;
        found = &object.items[i];
    }
    if (found && found->kind == Node::Kind::Null)
        return nullptr;
    return found;
}

// On failure `out` is left as it was. A node that is not an object has no keys, so every lookup in
// it fails.
bool read_string(const Node& object, std::string_view key, std::string& out) {
    const Node* node = member(object, key);
    if (!node || node->kind != Node::Kind::String)
        return false;
    out = node->text;
    return true;
}

bool read_count(const Node& object, std::string_view key, std::uint64_t& out) {
    const Node* node = member(object, key);
    if (!node || node->kind != Node::Kind::Unsigned)
        return false;
    out = node->number;
    return true;
}

// An added member: read when it appears once as null or with its kind.
template <class T>
void read_added(const Node& object, std::string_view key, Node::Kind kind, Added<T>& out) {
    // member() is not used here because it returns nullptr for both null and missing, which this
    // function must tell apart.
    const Node* found = nullptr;
    for (std::size_t i = 0; i < object.keys.size(); ++i) {
        if (object.keys[i] != key)
            continue;
        if (found)
            return;
        found = &object.items[i];
    }
    if (!found)
        return;
    if (found->kind == Node::Kind::Null) {
        // Sets the outer optional and leaves the inner one empty: "note": null ends up here, while
        // a reply without "note" leaves `out` at nullopt.
        out.emplace();
    } else if (found->kind == kind) {
        if constexpr (std::is_same_v<T, std::string>)
            out.emplace(found->text);
        else if constexpr (std::is_same_v<T, bool>)
            out.emplace(found->number != 0);
        else
            out.emplace(found->number);
    }
}

const Node* read_array(const Node& object, std::string_view key) {
    const Node* node = member(object, key);
    if (!node || node->kind != Node::Kind::Array)
        return nullptr;
    return node;
}

// The body must be an object with an array under `key`. An empty array gives an empty vector,
// which is a success and distinct from nullopt.
template <class Record, class ReadRecord>
std::optional<std::vector<Record>> decode_list(std::string_view body, std::string_view key,
                                               ReadRecord read_record) {
    const auto root = parse(body);
    if (!root || root->kind != Node::Kind::Object)
        return std::nullopt;
    const Node* array = read_array(*root, key);
    if (!array)
        return std::nullopt;
    std::vector<Record> records;
    records.reserve(array->items.size());
    for (const Node& item : array->items) {
        Record record;
        if (item.kind != Node::Kind::Object || !read_record(item, record))
            return std::nullopt;
        records.push_back(std::move(record));
    }
    return records;
}

// Returns true whatever it finds, so that it can end the && chain in decode_gallery_list() without
// refusing a gallery.
bool read_added_gallery_members(const Node& item, GallerySummary& g) {
    read_added(item, "submittedAt", Node::Kind::String, g.submitted_at);
    read_added(item, "expiresAt", Node::Kind::String, g.expires_at);
    read_added(item, "selectionLimit", Node::Kind::Unsigned, g.selection_limit);
    read_added(item, "locked", Node::Kind::Boolean, g.locked);
    read_added(item, "hasPassword", Node::Kind::Boolean, g.has_password);
    return true;
}

} // namespace

std::optional<CreateGalleryResponse> decode_create_gallery(std::string_view body) {
    const auto root = parse(body);
    if (!root || root->kind != Node::Kind::Object)
        return std::nullopt;
    CreateGalleryResponse reply;
    if (!read_string(*root, "id", reply.id) ||
        !read_string(*root, "accessToken", reply.access_token))
        return std::nullopt;
    return reply;
}

// The chain stops at the first required member that fails; decode_list() then drops the
// half-filled record along with the list.
std::optional<std::vector<GallerySummary>> decode_gallery_list(std::string_view body) {
    return decode_list<GallerySummary>(body, "galleries", [](const Node& item, GallerySummary& g) {
        return read_string(item, "id", g.id) && read_string(item, "name", g.name) &&
               read_string(item, "accessToken", g.access_token) &&
               read_string(item, "createdAt", g.created_at) &&
               read_count(item, "photoCount", g.photo_count) &&
               read_count(item, "selectedCount", g.selected_count) &&
               read_added_gallery_members(item, g);
    });
}

// {"photos":[{"id":"1","fileName":"a.jpg","note":5}]} still gives one photo, with its note unset,
// because the number is not a string; without "fileName" the whole list would be refused.
std::optional<std::vector<SelectedPhoto>> decode_selections(std::string_view body) {
    return decode_list<SelectedPhoto>(body, "photos", [](const Node& item, SelectedPhoto& p) {
        if (!read_string(item, "id", p.id) || !read_string(item, "fileName", p.file_name))
            return false;
        read_added(item, "note", Node::Kind::String, p.note);
        return true;
    });
}

} // namespace orrisdune::service
