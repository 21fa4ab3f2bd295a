/*
 * Keeps a hash map from key to entry beside a list of keys ordered by last use. Each entry holds
 * its own list iterator, so a lookup can move its key to the front and eviction can pop the back
 * without searching. bytes_ is the sum of the entry sizes and is what the budget is checked
 * against. Every public method takes the mutex, and evict_to expects it to be held already.
 */
#include "core/field_store.hpp"

namespace wrf {

// Example: at_time("pressure", 0) gives "pressure_0".
FieldKey FieldKey::at_time(std::string_view name, std::size_t t) {
    return {std::string(name) + "_" + std::to_string(t)};
}

FieldKey FieldKey::with_options(std::string_view name, std::initializer_list<std::string_view> parts) {
    std::string s(name);
    for (auto p : parts) {
        s += '_';
        s += p;
    }
    return {std::move(s)};
}

void FieldStore::prepare_for_time(std::size_t t) {
    std::lock_guard<std::mutex> lock(mu_);
    // Asking for the time already held does nothing, so repeated calls for one time keep its
    // fields. The first call moves time_ from empty to t.
    if (time_ == t) return;
    map_.clear();
    lru_.clear();
    bytes_ = 0;
    time_ = t;
}

std::optional<std::size_t> FieldStore::time() const {
    std::lock_guard<std::mutex> lock(mu_);
    return time_;
}

Field FieldStore::find(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return {};
    // A hit counts as a use: its key moves to the front of the age list, away from eviction.
    lru_.splice(lru_.begin(), lru_, it->second.age);
    return it->second.field;
}

Field FieldStore::put(const std::string& key, std::vector<double> values) {
    // The size is charged by capacity rather than element count, since capacity is what the vector
    // holds allocated.
    const std::size_t size = values.capacity() * sizeof(double);
    // Not a const object: a field the store lets go and nobody else holds may be moved out
    // (WrfFile::hand_over).
    Field f = std::make_shared<std::vector<double>>(std::move(values));
    std::lock_guard<std::mutex> lock(mu_);
    // Storing a key again replaces the old entry; the old field lives on with any caller still
    // holding it.
    if (auto it = map_.find(key); it != map_.end()) {
        bytes_ -= it->second.bytes;
        lru_.erase(it->second.age);
        map_.erase(it);
    }
    // A field larger than the whole budget is returned without being kept. This check also stops
    // budget_ - size from wrapping below. Otherwise older entries go until size more bytes fit.
    if (size > budget_) return f;
    evict_to(budget_ - size);
    lru_.push_front(key);
    map_.emplace(key, Entry{f, size, lru_.begin()});
    bytes_ += size;
    return f;
}

void FieldStore::clear() {
    std::lock_guard<std::mutex> lock(mu_);
    map_.clear();
    lru_.clear();
    bytes_ = 0;
}

bool FieldStore::forget(const Field& field) {
    std::lock_guard<std::mutex> lock(mu_);
    // This is a linear search by pointer identity, because the map is indexed by key rather than
    // by field.
    for (auto it = map_.begin(); it != map_.end(); ++it) {
        if (it->second.field != field) continue;
        bytes_ -= it->second.bytes;
        lru_.erase(it->second.age);
        map_.erase(it);
        return true;
    }
    return false;
}

// Drops entries from the back of the age list until bytes_ is at most limit. Only these drops
// count as evictions; clear, forget and a time change do not.
void FieldStore::evict_to(std::size_t limit) {
    while (bytes_ > limit && !lru_.empty()) {
        auto it = map_.find(lru_.back());
        bytes_ -= it->second.bytes;
        map_.erase(it);
        lru_.pop_back();
        ++evictions_;
    }
}

void FieldStore::set_budget(std::size_t b) {
    std::lock_guard<std::mutex> lock(mu_);
    budget_ = b;
    // Lowering the budget evicts at once, down to the new limit.
    evict_to(budget_);
}

std::size_t FieldStore::budget() const {
    std::lock_guard<std::mutex> lock(mu_);
    return budget_;
}

std::size_t FieldStore::bytes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return bytes_;
}

std::size_t FieldStore::count() const {
    std::lock_guard<std::mutex> lock(mu_);
    return map_.size();
}

std::uint64_t FieldStore::evictions() const {
    std::lock_guard<std::mutex> lock(mu_);
    return evictions_;
}

}  // namespace wrf
