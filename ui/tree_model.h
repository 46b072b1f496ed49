// The structure the tree-view script control keeps in its tree: a hidden
// root that every script item lies below and a spacer that ends the list,
// insertion by position words, removal that collapses an emptied parent,
// item texts and states by words, selection that skips the two structure
// items, and the two sorts. One item record per item, freed by the item's
// delete notice, also when the model goes away.
#pragma once
#include <plat/treeview.h>
#include <plat/types.h>

#include <functional>
#include <string>

#include "ui/tree_items.h"
#include "ui/tree_list_words.h"

class TreeScriptModel {
 public:
  explicit TreeScriptModel(const TreeStyle* style);
  ~TreeScriptModel();
  TreeScriptModel(const TreeScriptModel&) = delete;
  TreeScriptModel& operator=(const TreeScriptModel&) = delete;

  // Deletes every item and makes the hidden root (height 1) and the spacer
  // (height 20) again.
  void Reset();
  DWORD Root() const { return root_; }
  DWORD Spacer() const { return spacer_; }
  std::size_t Count() const { return store_.Count(); }

  // AddItem: parent 0 is the hidden root; at Handle inserts after the
  // sibling "after". Returns the new item, 0 when the control refuses.
  DWORD AddItem(DWORD parent, TreeInsertAt at, DWORD after, const std::string& text, const char* options,
                int height, const std::string& custom);
  // Deletes the item; a parent left without children is collapsed with
  // reset. False for an unknown item or a structure item.
  bool RemoveItem(DWORD item);

  // Record of an item, null when it has none.
  TreeViewItem* Record(DWORD item) const;
  // The text as script reads it: its first 2047 characters.
  bool ItemText(DWORD item, std::string* text) const;
  bool SetItemText(DWORD item, const std::string& text);
  // Set "itemstate" and Get "itemstate".
  bool SetItemStateWords(DWORD item, const char* words);
  bool ItemStateWords(DWORD item, std::string* words) const;
  UINT ItemState(DWORD item) const;

  // Moves the selection; the hidden root and the spacer are refused.
  bool Select(DWORD item);
  DWORD Selected() const { return selected_; }

  // Expansion without events (events belong to the notification glue).
  bool Expand(DWORD item, UINT request);

  // AutoSort: texts without case, descending while "descending" is set.
  bool AutoSort(DWORD item, bool recursive, bool ascending);
  bool Descending() const { return descending_; }
  // Sort: the custom values of both items through a script compare.
  bool Sort(DWORD item, bool recursive, const std::function<int(const std::string&, const std::string&)>& compare);

  bool Feeding() const { return feeding_; }
  void SetFeeding(bool feeding) { feeding_ = feeding; }

  const plat::TreeItemStore& Store() const { return store_; }

 private:
  DWORD Resolve(DWORD item) const { return item == 0 ? root_ : item; }
  static void FreeNotice(DWORD, LPARAM param);

  plat::TreeItemStore store_;
  const TreeStyle* style_;
  DWORD root_ = 0;
  DWORD spacer_ = 0;
  DWORD selected_ = 0;
  bool descending_ = false;
  bool feeding_ = false;
};
