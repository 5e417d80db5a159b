// Ordered lists of catalogue records. A CRecordList owns its records; a CRefList
// only points at records that another list owns. Both keep insertion order and can
// be walked in both directions.
#pragma once

#include <cstddef>
#include <iterator>
#include <memory>
#include <vector>

// Provides an owning list and a non-owning one over vectors. CRecordList keeps each record in its
// own heap allocation, so a record's address survives growth of the list and a move of the list;
// pointers in a CRefList and views into a record's strings rely on that. Its iterators hide the
// unique_ptr and yield the record itself. Destroying the owner or calling its RemoveAll ends the
// records and leaves such pointers dangling.
template <class T>
class CRecordList {
  using Storage = std::vector<std::unique_ptr<T>>;

  template <class Base>
  class Iterator {
   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = T*;
    using reference = T&;
    Iterator() = default;
    explicit Iterator(Base it) : it_(it) {}
    T& operator*() const { return **it_; }
    T* operator->() const { return it_->get(); }
    Iterator& operator++() { return ++it_, *this; }
    Iterator operator++(int) { return Iterator(it_++); }
    Iterator& operator--() { return --it_, *this; }
    Iterator operator--(int) { return Iterator(it_--); }
    bool operator==(const Iterator& other) const { return it_ == other.it_; }

   private:
    Base it_{};
  };

 public:
  using iterator = Iterator<typename Storage::const_iterator>;
  using reverse_iterator = Iterator<typename Storage::const_reverse_iterator>;

  CRecordList() = default;
  // The list can be moved but not copied, since its elements are unique_ptrs.
  CRecordList(CRecordList&&) noexcept = default;
  CRecordList& operator=(CRecordList&&) noexcept = default;

  // The record must not be null, because the new tail is dereferenced for the return value.
  T& AddTail(std::unique_ptr<T> record) {
    records_.push_back(std::move(record));
    return *records_.back();
  }
  std::size_t GetCount() const { return records_.size(); }
  bool IsEmpty() const { return records_.empty(); }
  void RemoveAll() { records_.clear(); }
  // Needs a non-empty list, as GetTail does; GetAt likewise does no range check.
  T& GetHead() const { return *records_.front(); }
  T& GetTail() const { return *records_.back(); }
  T& GetAt(std::size_t index) const { return *records_[index]; }

  // A const list still hands out mutable records: constness covers the sequence, not what it
  // holds.
  iterator begin() const { return iterator(records_.begin()); }
  iterator end() const { return iterator(records_.end()); }
  reverse_iterator rbegin() const { return reverse_iterator(records_.rbegin()); }
  reverse_iterator rend() const { return reverse_iterator(records_.rend()); }

 private:
  Storage records_;
};

// Stores bare pointers, so T may still be incomplete, as CUpdateItem is where CUpdateGroup
// declares its m_items. RemoveAll forgets the pointers and leaves the records alone.
template <class T>
class CRefList {
 public:
  void AddTail(T* record) { records_.push_back(record); }
  std::size_t GetCount() const { return records_.size(); }
  bool IsEmpty() const { return records_.empty(); }
  void RemoveAll() { records_.clear(); }
  T* GetAt(std::size_t index) const { return records_[index]; }

  auto begin() const { return records_.begin(); }
  auto end() const { return records_.end(); }
  auto rbegin() const { return records_.rbegin(); }
  auto rend() const { return records_.rend(); }

 private:
  std::vector<T*> records_;
};
