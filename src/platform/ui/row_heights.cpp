/*
 * Stores row heights, some of them unknown (-1), and finds row offsets, or how many rows fit a
 * length, in logarithmic time. Rows occupy slots _lo to _hi - 1 of a 1-based array with free slots
 * around them. Two Fenwick trees over the slots hold the sum and the count of known heights;
 * unknown rows take the caller's estimate. Changes at either end move the bounds if there is room,
 * and others rebuild everything.
 */
#include "platform/ui/row_heights.h"

#include <algorithm>
#include <bit>

namespace lunvik::ui {

namespace {

constexpr int kMinCapacity = 16;

int lowBit(int i) {
    // The lowest set bit: 12 (binary 1100) gives 4. It gives 0 for 0, which would leave the loop
    // in add() stuck, so slots start at 1.
    return i & -i;
}

} // namespace

void RowHeights::add(int slot, long long height, int count) {
    const int c = capacity();
    // Visits each node that covers the slot: slot 5 with capacity 16 updates 5, 6, 8 and 16.
    for (int i = slot; i <= c; i += lowBit(i)) {
        _sumTree[static_cast<std::size_t>(i)] += height;
        _countTree[static_cast<std::size_t>(i)] += count;
    }
}

void RowHeights::set(int index, int height) {
    height = std::max(0, height);
    const int slot = _lo + index;
    int& h = _heights[static_cast<std::size_t>(slot)];
    // A row already known passes on just the difference and is not counted twice: from 40 to 52
    // adds 12.
    if (h >= 0) {
        add(slot, height - h, 0);
        _knownSum += height - h;
    } else {
        add(slot, height, 1);
        _knownSum += height;
        ++_knownCount;
    }
    h = height;
}

void RowHeights::forget(int index) {
    const int slot = _lo + index;
    int& h = _heights[static_cast<std::size_t>(slot)];
    if (h >= 0) {
        add(slot, -h, -1);
        _knownSum -= h;
        --_knownCount;
        h = -1;
    }
}

void RowHeights::forgetAll() {
    std::fill(_heights.begin() + _lo, _heights.begin() + _hi, -1);
    std::fill(_sumTree.begin(), _sumTree.end(), 0);
    std::fill(_countTree.begin(), _countTree.end(), 0);
    _knownSum = 0;
    _knownCount = 0;
}

void RowHeights::assign(int count) {
    // Makes the old size zero, so rebuild() copies no earlier heights.
    _lo = _hi = 1;
    _knownSum = 0;
    _knownCount = 0;
    rebuild(0, std::max(0, count));
}

void RowHeights::insert(int index, int count) {
    if (count <= 0) {
        return;
    }
    // The free slots beside the rows are unknown already: taking them is all there is to do.
    if (index == 0 && _lo - 1 >= count) {
        _lo -= count;
    } else if (index == size() && capacity() - _hi + 1 >= count) {
        _hi += count;
    } else {
        rebuild(index, count);
    }
}

void RowHeights::remove(int index, int count) {
    if (count <= 0) {
        return;
    }
    const bool atFront = index == 0;
    const bool atBack = index + count == size();
    if (!atFront && !atBack) {
        rebuild(index, -count);
        return;
    }
    // Freed slots must be unknown again, for the rows that may take them later.
    for (int i = index; i < index + count; ++i) {
        forget(i);
    }
    if (atFront) {
        _lo += count;
    } else {
        _hi -= count;
    }
    // A rebuild leaves the array about half full at most, so this does not recur at every removal.
    // With capacity 200, it happens at 24 rows and shrinks to 48.
    if (capacity() > kMinCapacity && size() * 8 < capacity()) {
        rebuild(0, 0); // gives back the room of rows long gone
    }
}

// A positive count opens that many unknown rows at index; a negative one closes that many; zero
// just recentres the rows.
void RowHeights::rebuild(int index, int count) {
    const int oldSize = size();
    const int newSize = oldSize + count;
    const int cap = std::max(kMinCapacity, 2 * newSize);
    // Splits the free slots between both ends: 10 rows get capacity 20 and slots 6 to 15, with 5
    // free on each side.
    const int lo = 1 + (cap - newSize) / 2;
    std::vector<int> heights(static_cast<std::size_t>(cap) + 1, -1);
    for (int j = 0; j < oldSize; ++j) {
        int to = j;
        if (j >= index) {
            // With index 3 and count -2, rows 3 and 4 are dropped and row 5 becomes row 3.
            if (count < 0 && j < index - count) {
                continue; // closed
            }
            to = j + count;
        }
        heights[static_cast<std::size_t>(lo + to)] = _heights[static_cast<std::size_t>(_lo + j)];
    }
    _heights.swap(heights);
    _lo = lo;
    _hi = lo + newSize;
    // The largest power of two within the capacity, 16 for 20: the first step of countFitting().
    _topBit = static_cast<int>(std::bit_floor(static_cast<unsigned>(cap)));
    _sumTree.assign(static_cast<std::size_t>(cap) + 1, 0);
    _countTree.assign(static_cast<std::size_t>(cap) + 1, 0);
    _knownSum = 0;
    _knownCount = 0;
    for (int i = _lo; i < _hi; ++i) {
        const int h = _heights[static_cast<std::size_t>(i)];
        if (h >= 0) {
            _sumTree[static_cast<std::size_t>(i)] = h;
            _countTree[static_cast<std::size_t>(i)] = 1;
            _knownSum += h;
            ++_knownCount;
        }
    }
    // Each node passes its sum to its parent: the trees in O(capacity).
    for (int i = 1; i <= cap; ++i) {
        // Ascending order matters: the nodes that feed i all have lower numbers, so its sum is
        // complete when passed on.
        const int parent = i + lowBit(i);
        if (parent <= cap) {
            _sumTree[static_cast<std::size_t>(parent)] += _sumTree[static_cast<std::size_t>(i)];
            _countTree[static_cast<std::size_t>(parent)] += _countTree[static_cast<std::size_t>(i)];
        }
    }
}

long long RowHeights::offsetOf(int index, int estimate, int gap) const {
    index = std::clamp(index, 0, size());
    long long sum = 0;
    long long known = 0;
    // Free slots before _lo add nothing to either tree, so the walk down to slot 1 yields the rows
    // alone.
    for (int i = _lo + index - 1; i > 0; i -= lowBit(i)) {
        sum += _sumTree[static_cast<std::size_t>(i)];
        known += _countTree[static_cast<std::size_t>(i)];
    }
    // Each row before index brings one gap. Heights 40, unknown and 60 with estimate 50 and gap 8
    // put row 3 at 100 + 50 + 24 = 174.
    return sum + (index - known) * estimate + static_cast<long long>(index) * gap;
}

int RowHeights::countFitting(long long length, int estimate, int gap) const {
    // Descends the trees for the longest run of slots from slot 1 whose offset fits. The slots
    // before _lo count as -(estimate + gap) each, which keeps the offset growing across them.
    const int cap = capacity();
    int pos = 0;
    long long sum = 0;
    long long known = 0;
    for (int step = _topBit; step > 0; step >>= 1) {
        const int next = pos + step;
        if (next > cap) {
            continue;
        }
        const long long nextSum = sum + _sumTree[static_cast<std::size_t>(next)];
        const long long nextKnown = known + _countTree[static_cast<std::size_t>(next)];
        const long long rows = next - _lo + 1;
        // The gap after a row must fit too: three rows of 40 with gap 8 need 144, so a length of
        // 143 gives two. The search relies on offsets that never fall, so estimate + gap must not
        // be negative.
        if (nextSum + (rows - nextKnown) * estimate + rows * gap <= length) {
            pos = next;
            sum = nextSum;
            known = nextKnown;
        }
    }
    // Free slots past the last row count as unknown rows, so pos may run beyond it; the clamp cuts
    // that off. With _lo = 6, pos = 8 means 3 rows.
    return std::clamp(pos - _lo + 1, 0, size());
}

} // namespace lunvik::ui
