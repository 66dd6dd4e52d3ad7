// Lock range index: AVL tree of lock entries with the largest end per subtree.
#include "range_index.h"

#include <functional>

#include "entry_pool.h"

namespace {

std::uint32_t end_of(const entry_record *e)
{
    return e->offset + e->length;  // modulo 2^32
}

int height(std::uint32_t id)
{
    return id == entry_none ? 0 : entry_at(id)->range_height;
}

// Order of the tree: offset, then the record's address, so that every entry
// has one place even among equal offsets.
bool before(const entry_record *a, const entry_record *b)
{
    if (a->offset != b->offset)
        return a->offset < b->offset;
    return std::less<const entry_record *>()(a, b);
}

// Height and subtree maximum from the node's own range and its children.
// Returns the balance: the left subtree's height minus the right one's.
int refresh(entry_record *n)
{
    int left_height = 0, right_height = 0;
    std::uint32_t m = end_of(n);
    if (n->range_left != entry_none) {
        const entry_record *l = entry_at(n->range_left);
        left_height = l->range_height;
        if (l->range_max_end > m)
            m = l->range_max_end;
    }
    if (n->range_right != entry_none) {
        const entry_record *r = entry_at(n->range_right);
        right_height = r->range_height;
        if (r->range_max_end > m)
            m = r->range_max_end;
    }
    n->range_height = static_cast<std::uint8_t>(1 + (left_height > right_height ? left_height : right_height));
    n->range_max_end = m;
    return left_height - right_height;
}

std::uint32_t rotate_right(std::uint32_t id)
{
    entry_record *n = entry_at(id);
    std::uint32_t lid = n->range_left;
    entry_record *l = entry_at(lid);
    n->range_left = l->range_right;
    l->range_right = id;
    refresh(n);
    refresh(l);
    return lid;
}

std::uint32_t rotate_left(std::uint32_t id)
{
    entry_record *n = entry_at(id);
    std::uint32_t rid = n->range_right;
    entry_record *r = entry_at(rid);
    n->range_right = r->range_left;
    r->range_left = id;
    refresh(n);
    refresh(r);
    return rid;
}

// Restores the balance at this node after one of its subtrees changed by one
// level; returns the subtree's new root.
std::uint32_t rebalance(std::uint32_t id)
{
    entry_record *n = entry_at(id);
    const int balance = refresh(n);
    if (balance > 1) {
        const entry_record *l = entry_at(n->range_left);
        if (height(l->range_left) < height(l->range_right))
            n->range_left = rotate_left(n->range_left);
        return rotate_right(id);
    }
    if (balance < -1) {
        const entry_record *r = entry_at(n->range_right);
        if (height(r->range_right) < height(r->range_left))
            n->range_right = rotate_right(n->range_right);
        return rotate_left(id);
    }
    return id;
}

// Rebalances a node one of whose subtrees changed.  *changed is cleared when
// the node stays the subtree's root with the same height and maximum: then
// nothing above it needs refreshing.
std::uint32_t settle(std::uint32_t node, bool *changed)
{
    entry_record *n = entry_at(node);
    const std::uint8_t old_height = n->range_height;
    const std::uint32_t old_max = n->range_max_end;
    std::uint32_t root = rebalance(node);
    if (root == node && n->range_height == old_height && n->range_max_end == old_max)
        *changed = false;
    return root;
}

// The tree's height stays below 1.45 log2(n) + 2, under 50 levels for any
// number of entries, so the recursion is shallow.  *changed tells the caller
// whether the returned subtree differs in root, height or maximum; nodes
// above an unchanged subtree are left as they are.
std::uint32_t insert(std::uint32_t node, std::uint32_t id, entry_record *e, bool *changed)
{
    if (node == entry_none) {
        e->range_left = e->range_right = entry_none;
        refresh(e);
        *changed = true;
        return id;
    }
    entry_record *n = entry_at(node);
    if (before(e, n)) {
        std::uint32_t child = insert(n->range_left, id, e, changed);
        if (!*changed)
            return node;
        n->range_left = child;
    } else {
        std::uint32_t child = insert(n->range_right, id, e, changed);
        if (!*changed)
            return node;
        n->range_right = child;
    }
    return settle(node, changed);
}

// Takes the first node of the subtree out; its id goes to *first.  The
// subtree always changes.
std::uint32_t remove_first(std::uint32_t node, std::uint32_t *first)
{
    entry_record *n = entry_at(node);
    if (n->range_left == entry_none) {
        *first = node;
        return n->range_right;
    }
    n->range_left = remove_first(n->range_left, first);
    return rebalance(node);
}

std::uint32_t remove(std::uint32_t node, const entry_record *e, bool *changed)
{
    if (node == entry_none) {
        *changed = false;
        return entry_none;
    }
    entry_record *n = entry_at(node);
    if (n == e) {
        *changed = true;
        if (n->range_left == entry_none)
            return n->range_right;
        if (n->range_right == entry_none)
            return n->range_left;
        std::uint32_t next;
        std::uint32_t right = remove_first(n->range_right, &next);
        entry_record *m = entry_at(next);
        m->range_left = n->range_left;
        m->range_right = right;
        return rebalance(next);
    }
    if (before(e, n)) {
        std::uint32_t child = remove(n->range_left, e, changed);
        if (!*changed)
            return node;
        n->range_left = child;
    } else {
        std::uint32_t child = remove(n->range_right, e, changed);
        if (!*changed)
            return node;
        n->range_right = child;
    }
    return settle(node, changed);
}

} // namespace

void range_insert(std::uint32_t *root, std::uint32_t id)
{
    bool changed;
    *root = insert(*root, id, entry_at(id), &changed);
}

void range_remove(std::uint32_t *root, const entry_record *e)
{
    bool changed;
    *root = remove(*root, e, &changed);
}

bool range_overlaps(std::uint32_t root, std::uint32_t offset, std::uint32_t length)
{
    // One descent answers both questions, which would each take the same
    // path: for the held locks that start below `offset`, does one end above
    // it (at a node that starts below `offset`, its whole left subtree does
    // too)?  And which is the first held lock that starts at or above it?
    bool found = false;
    std::uint32_t first = 0;
    for (std::uint32_t id = root; id != entry_none;) {
        const entry_record *n = entry_at(id);
        if (n->offset < offset) {
            if (n->range_left != entry_none && entry_at(n->range_left)->range_max_end > offset)
                return true;
            if (end_of(n) > offset)
                return true;
            id = n->range_right;
        } else {
            found = true;
            first = n->offset;
            id = n->range_left;
        }
    }
    // A held lock that starts at or above `offset` overlaps when the first of
    // them starts below the new range's end.
    const std::uint32_t end = offset + length;  // modulo 2^32
    if (end <= offset)
        return false;  // no held offset is both >= offset and < end
    return found && first < end;
}
