// Lock range index: B+ tree of lock ranges with the largest end per subtree.
#include "range_index.h"

#include <cstring>

#include "range_node_pool.h"

namespace {

constexpr int leaf_cap = range_leaf_capacity;
constexpr int branch_cap = range_branch_capacity;
// Below these a node takes items from a neighbour or joins it.
constexpr std::uint32_t leaf_min = leaf_cap / 4;
constexpr std::uint32_t branch_min = branch_cap / 4;

range_node *node_at(std::uint32_t id)
{
    return range_node_of(id);
}

std::uint32_t node_alloc()
{
    return range_node_alloc();
}

void node_free(std::uint32_t id)
{
    range_node_free(id);
}

// ---- searching within a node ----------------------------------------------------

std::uint32_t offset_of(std::uint64_t key)
{
    return static_cast<std::uint32_t>(key >> 32);
}

// The key of a tree's one lock.
std::uint64_t single_key(const range_tree &tree)
{
    return (std::uint64_t{tree.one_offset} << 32) | tree.root;
}

// The branch's child whose subtree holds `key`'s place: the number of
// separators at or below it.
std::uint32_t child_for(const range_node *b, std::uint64_t key)
{
    std::uint32_t c = 0;
    while (c + 1 < b->count && b->branch.key[c] <= key)
        ++c;
    return c;
}

// The place of the first item of the leaf at or above `key`.
std::uint32_t place_in_leaf(const range_node *l, std::uint64_t key)
{
    std::uint32_t i = 0;
    while (i < l->count && l->leaf.key[i] < key)
        ++i;
    return i;
}

// Largest end in the node's subtree.
std::uint32_t max_end_of(const range_node *n, bool leaf)
{
    std::uint32_t m = 0;
    const std::uint32_t *ends = leaf ? n->leaf.end : n->branch.max_end;
    for (std::uint32_t i = 0; i < n->count; ++i)
        if (ends[i] > m)
            m = ends[i];
    return m;
}

// ---- branch edits ---------------------------------------------------------------

// Puts a new child with its separator right after child c.
void branch_insert_after(range_node *b, std::uint32_t c, std::uint64_t separator, std::uint32_t child,
                         std::uint32_t max_end)
{
    for (std::uint32_t i = b->count; i > c + 1; --i) {
        b->branch.child[i] = b->branch.child[i - 1];
        b->branch.max_end[i] = b->branch.max_end[i - 1];
    }
    for (std::uint32_t i = b->count - 1; i > c; --i)
        b->branch.key[i] = b->branch.key[i - 1];
    b->branch.key[c] = separator;
    b->branch.child[c + 1] = child;
    b->branch.max_end[c + 1] = max_end;
    ++b->count;
}

// Takes child c out with a separator beside it: the one before it, or the
// one after it for the first child.
void branch_erase(range_node *b, std::uint32_t c)
{
    const std::uint32_t k = c > 0 ? c - 1 : 0;
    for (std::uint32_t i = c; i + 1 < b->count; ++i) {
        b->branch.child[i] = b->branch.child[i + 1];
        b->branch.max_end[i] = b->branch.max_end[i + 1];
    }
    for (std::uint32_t i = k; i + 2 < b->count; ++i)
        b->branch.key[i] = b->branch.key[i + 1];
    --b->count;
}

// ---- dealing runs into two nodes ----------------------------------------------------

// A leaf's items in order, gathered from one or two nodes before they are
// dealt out again.
struct leaf_run {
    std::uint64_t key[2 * leaf_cap];
    std::uint32_t end[2 * leaf_cap];
    std::uint32_t count = 0;
};

void gather_items(leaf_run *run, const range_node *l)
{
    std::memcpy(run->key + run->count, l->leaf.key, l->count * sizeof run->key[0]);
    std::memcpy(run->end + run->count, l->leaf.end, l->count * sizeof run->end[0]);
    run->count += l->count;
}

// The first `left_count` items to `left`, the rest to `right`.
void deal_items(const leaf_run &run, std::uint32_t left_count, range_node *left, range_node *right)
{
    const std::uint32_t right_count = run.count - left_count;
    std::memcpy(left->leaf.key, run.key, left_count * sizeof run.key[0]);
    std::memcpy(left->leaf.end, run.end, left_count * sizeof run.end[0]);
    std::memcpy(right->leaf.key, run.key + left_count, right_count * sizeof run.key[0]);
    std::memcpy(right->leaf.end, run.end + left_count, right_count * sizeof run.end[0]);
    left->count = left_count;
    right->count = right_count;
}

// Children in order with their maxima and the separators between them
// (one fewer than the children).
struct branch_run {
    std::uint32_t child[2 * branch_cap];
    std::uint32_t max_end[2 * branch_cap];
    std::uint64_t key[2 * branch_cap];
    std::uint32_t count = 0;
};

// Appends the branch's children; `separator` goes before them when the run
// already has children.
void gather_children(branch_run *run, const range_node *b, std::uint64_t separator)
{
    if (run->count > 0)
        run->key[run->count - 1] = separator;
    for (std::uint32_t i = 0; i < b->count; ++i) {
        run->child[run->count + i] = b->branch.child[i];
        run->max_end[run->count + i] = b->branch.max_end[i];
        if (i + 1 < b->count)
            run->key[run->count + i] = b->branch.key[i];
    }
    run->count += b->count;
}

// The first `left_count` children to `left`, the rest to `right`; returns
// the separator between them, which goes up to their parent.
std::uint64_t deal_children(const branch_run &run, std::uint32_t left_count, range_node *left, range_node *right)
{
    for (std::uint32_t i = 0; i < run.count; ++i) {
        range_node *to = i < left_count ? left : right;
        const std::uint32_t at = i < left_count ? i : i - left_count;
        to->branch.child[at] = run.child[i];
        to->branch.max_end[at] = run.max_end[i];
        if (i + 1 < run.count && i + 1 != left_count)
            to->branch.key[at] = run.key[i];
    }
    left->count = left_count;
    right->count = run.count - left_count;
    return run.key[left_count - 1];
}

// ---- insertion ------------------------------------------------------------------

struct path_step {
    std::uint32_t node;
    std::uint32_t child;  // the child taken
};

// The leaf where the key belongs in a tree that is not empty; the branches
// passed and the children taken go to path[0 .. height - 2].
std::uint32_t leaf_toward(const range_tree &tree, std::uint64_t key, path_step *path)
{
    std::uint32_t node = tree.root;
    for (std::uint32_t level = 0; level + 1 < tree.height; ++level) {
        const range_node *b = node_at(node);
        const std::uint32_t c = child_for(b, key);
        path[level] = {node, c};
        node = b->branch.child[c];
    }
    return node;
}

// Splits the full leaf while adding the item at `place`; the new right
// leaf's id is `right_id`.  A leaf filled at its end (locks taken in
// ascending order) keeps all its items and the new leaf starts with the new
// item alone, and likewise at its start, so that such leaves stay full.
void split_leaf(range_node *l, std::uint32_t place, std::uint64_t key, std::uint32_t end, std::uint32_t right_id)
{
    leaf_run run;
    gather_items(&run, l);
    for (std::uint32_t i = run.count; i > place; --i) {
        run.key[i] = run.key[i - 1];
        run.end[i] = run.end[i - 1];
    }
    run.key[place] = key;
    run.end[place] = end;
    ++run.count;
    const std::uint32_t left = place == leaf_cap ? leaf_cap : place == 0 ? 1 : run.count / 2;
    deal_items(run, left, l, node_at(right_id));
}

// Splits the full branch while adding a child after child c; returns the
// separator that goes up between it and the new right branch `right_id`.
std::uint64_t split_branch(range_node *b, std::uint32_t c, std::uint64_t separator, std::uint32_t child,
                           std::uint32_t max_end, std::uint32_t right_id)
{
    branch_run run;
    gather_children(&run, b, 0);
    for (std::uint32_t i = run.count; i > c + 1; --i) {
        run.child[i] = run.child[i - 1];
        run.max_end[i] = run.max_end[i - 1];
    }
    for (std::uint32_t i = run.count - 1; i > c; --i)
        run.key[i] = run.key[i - 1];
    run.child[c + 1] = child;
    run.max_end[c + 1] = max_end;
    run.key[c] = separator;
    ++run.count;
    // A branch filled at its end keeps its children, as a leaf does.
    const std::uint32_t left = c + 1 == branch_cap ? branch_cap : run.count / 2;
    return deal_children(run, left, b, node_at(right_id));
}

} // namespace

bool range_insert(range_tree *tree, std::uint32_t id, std::uint32_t offset, std::uint32_t length)
{
    const std::uint64_t key = range_key(offset, length, id);
    const std::uint32_t end = offset + length;  // modulo 2^32
    if (tree->root == range_none) {
        tree->root = static_cast<std::uint32_t>(key);
        tree->one_offset = offset;
        tree->one_end = end;
        return true;
    }
    if (range_tree_single(*tree)) {
        // The second lock: both go into a leaf, in key order.
        std::uint32_t leaf = node_alloc();
        if (leaf == range_none)
            return false;
        range_node *l = node_at(leaf);
        const std::uint64_t one = single_key(*tree);
        const bool first = key < one;
        l->leaf.key[first ? 0 : 1] = key;
        l->leaf.end[first ? 0 : 1] = end;
        l->leaf.key[first ? 1 : 0] = one;
        l->leaf.end[first ? 1 : 0] = tree->one_end;
        l->count = 2;
        *tree = range_tree{leaf, 1, 0, 0};
        return true;
    }

    path_step path[range_max_height];
    const std::uint32_t depth = tree->height - 1;  // branches above the leaf
    const std::uint32_t node = leaf_toward(*tree, key, path);
    range_node *l = node_at(node);
    const std::uint32_t place = place_in_leaf(l, key);

    if (l->count < leaf_cap) {
        for (std::uint32_t i = l->count; i > place; --i) {
            l->leaf.key[i] = l->leaf.key[i - 1];
            l->leaf.end[i] = l->leaf.end[i - 1];
        }
        l->leaf.key[place] = key;
        l->leaf.end[place] = end;
        ++l->count;
        // The subtree maxima only grow; above the first that is already as
        // large, none changes.
        for (std::uint32_t level = depth; level-- > 0;) {
            range_node *b = node_at(path[level].node);
            if (b->branch.max_end[path[level].child] >= end)
                break;
            b->branch.max_end[path[level].child] = end;
        }
        return true;
    }

    // The leaf splits, and so does every full branch above it; the nodes
    // are taken first so that a shortage leaves the tree as it was.
    std::uint32_t splits = 1;
    while (splits <= depth && node_at(path[depth - splits].node)->count == branch_cap)
        ++splits;
    const bool new_root = splits > depth;
    if (new_root && tree->height >= range_max_height)
        return false;
    std::uint32_t fresh[range_max_height + 1];
    const std::uint32_t wanted = splits + (new_root ? 1 : 0);
    for (std::uint32_t i = 0; i < wanted; ++i) {
        fresh[i] = node_alloc();
        if (fresh[i] == range_none) {
            while (i-- > 0)
                node_free(fresh[i]);
            return false;
        }
    }

    split_leaf(l, place, key, end, fresh[0]);
    std::uint32_t left_node = node;
    std::uint32_t right_node = fresh[0];
    std::uint64_t separator = node_at(right_node)->leaf.key[0];
    bool leaf_level = true;
    std::uint32_t level = depth;
    for (std::uint32_t s = 1;; ++s) {
        const std::uint32_t left_max = max_end_of(node_at(left_node), leaf_level);
        const std::uint32_t right_max = max_end_of(node_at(right_node), leaf_level);
        if (level == 0) {
            // The root split: a new root above the two halves.
            range_node *r = node_at(fresh[wanted - 1]);
            r->count = 2;
            r->branch.key[0] = separator;
            r->branch.child[0] = left_node;
            r->branch.child[1] = right_node;
            r->branch.max_end[0] = left_max;
            r->branch.max_end[1] = right_max;
            tree->root = fresh[wanted - 1];
            ++tree->height;
            return true;
        }
        --level;
        range_node *b = node_at(path[level].node);
        const std::uint32_t c = path[level].child;
        b->branch.max_end[c] = left_max;
        if (b->count < branch_cap) {
            branch_insert_after(b, c, separator, right_node, right_max);
            for (std::uint32_t up = level; up-- > 0;) {
                range_node *a = node_at(path[up].node);
                if (a->branch.max_end[path[up].child] >= end)
                    break;
                a->branch.max_end[path[up].child] = end;
            }
            return true;
        }
        separator = split_branch(b, c, separator, right_node, right_max, fresh[s]);
        left_node = path[level].node;
        right_node = fresh[s];
        leaf_level = false;
    }
}

namespace {

// ---- removal --------------------------------------------------------------------

// Moves everything of the right node into the left one (they fit); the
// separator between them in their parent is `separator`.
void merge_nodes(range_node *left, range_node *right, std::uint64_t separator, bool leaf)
{
    if (leaf) {
        std::memcpy(left->leaf.key + left->count, right->leaf.key, right->count * sizeof left->leaf.key[0]);
        std::memcpy(left->leaf.end + left->count, right->leaf.end, right->count * sizeof left->leaf.end[0]);
    } else {
        left->branch.key[left->count - 1] = separator;
        std::memcpy(left->branch.key + left->count, right->branch.key, (right->count - 1) * sizeof separator);
        std::memcpy(left->branch.child + left->count, right->branch.child, right->count * sizeof(std::uint32_t));
        std::memcpy(left->branch.max_end + left->count, right->branch.max_end, right->count * sizeof(std::uint32_t));
    }
    left->count += right->count;
}

// Shares the items or children of two neighbours evenly; returns the new
// separator between them, `separator` being the old one.
std::uint64_t even_out(range_node *left, range_node *right, std::uint64_t separator, bool leaf)
{
    if (leaf) {
        leaf_run run;
        gather_items(&run, left);
        gather_items(&run, right);
        deal_items(run, run.count / 2, left, right);
        return right->leaf.key[0];
    }
    branch_run run;
    gather_children(&run, left, 0);
    gather_children(&run, right, separator);
    return deal_children(run, run.count / 2, left, right);
}

// Takes the item with this key out of a tree of nodes.
void remove_from_nodes(range_tree *tree, std::uint64_t key)
{
    path_step path[range_max_height];
    const std::uint32_t depth = tree->height - 1;
    range_node *l = node_at(leaf_toward(*tree, key, path));
    const std::uint32_t place = place_in_leaf(l, key);
    if (place == l->count || l->leaf.key[place] != key)
        return;
    for (std::uint32_t i = place; i + 1 < l->count; ++i) {
        l->leaf.key[i] = l->leaf.key[i + 1];
        l->leaf.end[i] = l->leaf.end[i + 1];
    }
    --l->count;

    // From the leaf up: a node left empty goes; one left short joins or
    // evens out with a neighbour; the parent's maxima of the children
    // touched are taken again.  Once a level changed neither shape nor
    // maximum, nothing above it changes.
    bool leaf_level = true;
    for (std::uint32_t level = depth; level-- > 0;) {
        range_node *b = node_at(path[level].node);
        const std::uint32_t c = path[level].child;
        range_node *n = node_at(b->branch.child[c]);
        const std::uint32_t least = leaf_level ? leaf_min : branch_min;
        if (n->count == 0) {
            node_free(b->branch.child[c]);
            branch_erase(b, c);
        } else if (n->count < least && b->count > 1) {
            const std::uint32_t left = c + 1 < b->count ? c : c - 1;
            range_node *ln = node_at(b->branch.child[left]);
            range_node *rn = node_at(b->branch.child[left + 1]);
            const std::uint32_t cap = leaf_level ? leaf_cap : branch_cap;
            if (ln->count + rn->count <= cap) {
                merge_nodes(ln, rn, b->branch.key[left], leaf_level);
                node_free(b->branch.child[left + 1]);
                branch_erase(b, left + 1);
                b->branch.max_end[left] = max_end_of(ln, leaf_level);
            } else {
                b->branch.key[left] = even_out(ln, rn, b->branch.key[left], leaf_level);
                b->branch.max_end[left] = max_end_of(ln, leaf_level);
                b->branch.max_end[left + 1] = max_end_of(rn, leaf_level);
            }
        } else {
            const std::uint32_t m = max_end_of(n, leaf_level);
            if (m == b->branch.max_end[c])
                break;
            b->branch.max_end[c] = m;
        }
        leaf_level = false;
    }

    // A root left with one child gives way to it; an empty tree has no node.
    while (tree->height > 1 && node_at(tree->root)->count == 1) {
        const std::uint32_t old = tree->root;
        tree->root = node_at(old)->branch.child[0];
        node_free(old);
        --tree->height;
    }
    if (tree->height == 1 && node_at(tree->root)->count == 0) {
        node_free(tree->root);
        tree->root = range_none;
        tree->height = 0;
    }
}

} // namespace

void range_remove(range_tree *tree, std::uint32_t id, std::uint32_t offset, std::uint32_t length)
{
    if (tree->root == range_none)
        return;
    const std::uint64_t key = range_key(offset, length, id);
    if (range_tree_single(*tree)) {
        if (single_key(*tree) == key)
            *tree = range_tree{};
        return;
    }
    remove_from_nodes(tree, key);
    // A leaf root left with one lock gives it back to the tree itself.
    if (tree->height == 1) {
        const range_node *l = node_at(tree->root);
        if (l->count == 1) {
            const std::uint64_t one = l->leaf.key[0];
            const std::uint32_t end = l->leaf.end[0];
            node_free(tree->root);
            *tree = range_tree{static_cast<std::uint32_t>(one), 0, offset_of(one), end};
        }
    }
}

namespace {

// Where a descent toward a key ends: the leaf, and the nearest subtree right
// of the path (range_none when the path runs along the right edge) with its
// level.
struct leaf_place {
    const range_node *leaf;
    std::uint32_t right;
    std::uint32_t right_level;
};

// Descends toward the key.  With `ends_above` set, stops (leaf nullptr) at
// a child left of the path whose largest end is above *ends_above.
leaf_place descend(const range_tree &tree, std::uint64_t key, const std::uint32_t *ends_above)
{
    leaf_place p{nullptr, range_none, 0};
    std::uint32_t node = tree.root;
    for (std::uint32_t level = 0; level + 1 < tree.height; ++level) {
        const range_node *b = node_at(node);
        const std::uint32_t c = child_for(b, key);
        if (ends_above)
            for (std::uint32_t i = 0; i < c; ++i)
                if (b->branch.max_end[i] > *ends_above)
                    return p;
        if (c + 1 < b->count) {
            p.right = b->branch.child[c + 1];
            p.right_level = level + 1;
        }
        node = b->branch.child[c];
    }
    p.leaf = node_at(node);
    return p;
}

// The first leaf of the subtree right of a descent's path.
const range_node *first_leaf_right_of(const range_tree &tree, const leaf_place &p)
{
    std::uint32_t node = p.right;
    for (std::uint32_t level = p.right_level; level + 1 < tree.height; ++level)
        node = node_at(node)->branch.child[0];
    return node_at(node);
}

} // namespace

bool range_overlaps(const range_tree &tree, std::uint32_t offset, std::uint32_t length)
{
    if (tree.root == range_none)
        return false;
    if (range_tree_single(tree)) {
        // The rule of the tree's items, for its one lock.
        if (tree.one_offset < offset)
            return tree.one_end > offset;
        const std::uint32_t end = offset + length;  // modulo 2^32
        return end > offset && tree.one_offset < end;
    }
    // One descent answers both questions.  Every lock of a child left of
    // the path starts below `offset`: does one of them end above it?  And
    // which lock is the first at or above `offset`: in the leaf reached, or
    // else the first of the nearest subtree right of the path.
    const std::uint64_t key = std::uint64_t{offset} << 32;
    const leaf_place p = descend(tree, key, &offset);
    if (!p.leaf)
        return true;
    const range_node *l = p.leaf;
    std::uint32_t i = 0;
    for (; i < l->count && l->leaf.key[i] < key; ++i)
        if (l->leaf.end[i] > offset)
            return true;
    const std::uint32_t end = offset + length;  // modulo 2^32
    if (end <= offset)
        return false;  // no held offset is both >= offset and < end
    if (i < l->count)
        return offset_of(l->leaf.key[i]) < end;
    if (p.right == range_none)
        return false;
    return offset_of(first_leaf_right_of(tree, p)->leaf.key[0]) < end;
}

std::uint32_t range_find_covering(const range_tree &tree, std::uint32_t offset, std::uint32_t length)
{
    if (tree.root == range_none)
        return range_none;
    if (range_tree_single(tree)) {
        if (tree.one_offset != offset || tree.one_end != offset + length)
            return range_none;
        return range_key_id(single_key(tree));
    }
    // The lock is the first item at or above the offset's first key.
    const std::uint64_t key = std::uint64_t{offset} << 32;
    const leaf_place p = descend(tree, key, nullptr);
    const range_node *l = p.leaf;
    std::uint32_t i = place_in_leaf(l, key);
    if (i == l->count) {
        if (p.right == range_none)
            return range_none;
        l = first_leaf_right_of(tree, p);
        i = 0;
    }
    // A lock not covering its first byte has an end at or below its offset,
    // so the end tells them apart.
    const std::uint64_t found = l->leaf.key[i];
    if (offset_of(found) != offset || l->leaf.end[i] != offset + length)
        return range_none;
    return range_key_id(found);
}
