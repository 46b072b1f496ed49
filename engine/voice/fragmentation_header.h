// The fragments of one encoded frame (a RED pair of audio blocks, or the
// partitions of a video frame), handed on together with the frame's bytes.
#pragma once
#include <cstdint>
#include <cstring>

namespace vox {

class FragmentationHeader {
 public:
  FragmentationHeader() = default;
  ~FragmentationHeader() { Free(); }
  FragmentationHeader(const FragmentationHeader&) = delete;
  FragmentationHeader& operator=(const FragmentationHeader&) = delete;

  // Copying onto itself does nothing. When the counts differ the arrays are
  // freed and an array of the source's count is made for each array the
  // source has; then the count and every present array are copied.
  void CopyFrom(const FragmentationHeader& src) {
    if (this == &src) return;
    if (count != src.count) {
      Free();
      if (src.offsets) offsets = new uint32_t[src.count];
      if (src.lengths) lengths = new uint32_t[src.count];
      if (src.timeDiffs) timeDiffs = new uint16_t[src.count];
      if (src.payloadTypes) payloadTypes = new uint8_t[src.count];
    }
    count = src.count;
    Copy(offsets, src.offsets);
    Copy(lengths, src.lengths);
    Copy(timeDiffs, src.timeDiffs);
    Copy(payloadTypes, src.payloadTypes);
  }

  // Grows all four arrays to n entries (old entries kept, new ones zero);
  // never shrinks.
  void Resize(uint16_t n) {
    if (count >= n) return;
    Grow(offsets, n);
    Grow(lengths, n);
    Grow(timeDiffs, n);
    Grow(payloadTypes, n);
    count = n;
  }

  uint16_t count = 0;
  uint32_t* offsets = nullptr;     // byte offset of each fragment in the frame
  uint32_t* lengths = nullptr;     // bytes of each fragment
  uint16_t* timeDiffs = nullptr;   // timestamp of the frame minus that of the fragment
  uint8_t* payloadTypes = nullptr;

 private:
  template <class T>
  void Copy(T* dst, const T* src) {
    if (dst && src && count) std::memcpy(dst, src, sizeof(T) * count);
  }
  template <class T>
  void Grow(T*& array, uint16_t n) {
    T* grown = new T[n]();
    if (array && count) std::memcpy(grown, array, sizeof(T) * count);
    delete[] array;
    array = grown;
  }
  void Free() {
    delete[] offsets;
    delete[] lengths;
    delete[] timeDiffs;
    delete[] payloadTypes;
    offsets = lengths = nullptr;
    timeDiffs = nullptr;
    payloadTypes = nullptr;
  }
};

}  // namespace vox
