// An element as the Skiff class style reads it (htmlhost's own use): its
// style values and, as the owner of the classes, a container.
#pragma once
#include "htmlhost/behaviors/behavior_style.h"
#include "htmlhost/members/qorhs_skiff.h"

#include <plat/ole.h>

#include <string>

class SkiffElement final : public QORSkiffStyleElement {
 public:
  // The element is not held: it outlives the reader.
  SkiffElement(IDispatch* element, void* owner) : element_(element), owner_(owner) {}
  std::string StyleValue(const std::string& property) override {
    return GetStyleString(element_, property.c_str(), "");
  }
  void* ClassOwner() override { return owner_; }

 private:
  IDispatch* element_;
  void* owner_;
};
