// Doubly linked list of pointers or unsigned numbers. The list owns its
// items, never what they point to. Only the Push operations take the list's
// lock; owners guard every other use with their own lock.
#pragma once
#include <cstdint>

namespace vox {

class CriticalSection;

class ListItem {
  friend class ListWrapper;

 public:
  explicit ListItem(const void* ptr) : item_(ptr) {}
  explicit ListItem(unsigned int number) : number_(number) {}
  virtual ~ListItem() = default;
  void* GetItem() const { return const_cast<void*>(item_); }
  unsigned int GetUnsignedItem() const { return number_; }

 private:
  ListItem* next_ = nullptr;
  ListItem* prev_ = nullptr;
  const void* item_ = nullptr;
  unsigned int number_ = 0;
};

class ListWrapper {
 public:
  ListWrapper();
  // Traces a possible leak when items remain, and erases them.
  virtual ~ListWrapper();

  unsigned int GetSize() const { return size_; }
  int PushBack(const void* ptr);
  int PushBackUnsigned(unsigned int number);
  int PushFront(const void* ptr);
  // -1 on an empty list.
  int PopFront();
  bool Empty() const { return !first_ && !last_; }
  ListItem* First() const { return first_; }
  ListItem* Last() const { return last_; }
  ListItem* Next(ListItem* item) const { return item ? item->next_ : nullptr; }
  // Unlinks and deletes the item; -1 for null.
  int Erase(ListItem* item);

 private:
  ListWrapper(const ListWrapper&) = delete;
  ListWrapper& operator=(const ListWrapper&) = delete;
  int PushBackItem(ListItem* item);
  CriticalSection* lock_;
  ListItem* first_ = nullptr;
  ListItem* last_ = nullptr;
  unsigned int size_ = 0;
};

}  // namespace vox
