/*
 * Checks who holds a reference when a GObjectPtr adopts, refs, moves, is assigned or goes out of
 * scope. Each test gives a Watched object to the pointer, then reads its count or whether it was
 * finalized.
 */
#include "shell/gobject_ptr.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace orrisdune::shell {
namespace {

// A plain object whose end the test can see: `gone` turns null when it is finalized.
struct Watched {
    // Starts with one reference that the destructor does not release; the test must hand it over
    // or drop it.
    GObject* object = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
    gpointer gone = object;
    Watched() { g_object_add_weak_pointer(object, &gone); }
    ~Watched() {
        // An object that is still alive would later write null into this dead field.
        if (gone)
            g_object_remove_weak_pointer(object, &gone);
    }
    bool alive() const { return gone != nullptr; }
    guint refs() const { return object->ref_count; }
};

TEST(GObjectPtr, AdoptTakesOverTheReferenceAndGivesItBackOnce) {
    Watched w;
    {
        const auto owner = GObjectPtr<GObject>::adopt(w.object);
        EXPECT_EQ(owner.get(), w.object);
        EXPECT_EQ(w.refs(), 1u);
    }
    EXPECT_FALSE(w.alive());
}

TEST(GObjectPtr, RefTakesAReferenceOfItsOwn) {
    Watched w;
    {
        const auto owner = GObjectPtr<GObject>::ref(w.object);
        EXPECT_EQ(w.refs(), 2u);
    }
    EXPECT_EQ(w.refs(), 1u);
    // Drops the original reference, which ref() left in place.
    g_object_unref(w.object);
    EXPECT_FALSE(w.alive());
}

TEST(GObjectPtr, AMoveHandsTheReferenceOnAndAssignmentGivesBackTheOldOne) {
    Watched first, second;
    auto a = GObjectPtr<GObject>::adopt(first.object);
    auto b = std::move(a);
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), first.object);
    EXPECT_EQ(first.refs(), 1u);

    b = GObjectPtr<GObject>::adopt(second.object);
    EXPECT_FALSE(first.alive());
    EXPECT_EQ(second.refs(), 1u);

    b = nullptr;
    EXPECT_FALSE(second.alive());
    EXPECT_FALSE(GObjectPtr<GObject>::ref(nullptr));
}

} // namespace
} // namespace orrisdune::shell
