// Row copies between two planes of one stride and a plane's border
// extension, over a row helper: Row::Copy(dst, src, n) copies n bytes,
// Row::Fill(dst, value, n) sets n bytes. Each instruction set's file gives
// its helper in an unnamed namespace, so each instantiation stays in the
// file built for that instruction set.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hevc {

template <class Row>
void HevcCopyRowsWith(const uint8_t* src, uint8_t* dst, int width, int rows, int stride) {
  for (int y = 0; y < rows; ++y)
    Row::Copy(dst + static_cast<ptrdiff_t>(y) * stride, src + static_cast<ptrdiff_t>(y) * stride, width);
}

// sidesDone 1: the left and right borders are in place already
template <class Row>
void HevcExtendBordersWith(int sidesDone, uint8_t* plane, int width, int height, int stride, int padX,
                           int padY) {
  if (sidesDone != 1)
    for (int y = 0; y < height; ++y) {
      uint8_t* row = plane + static_cast<ptrdiff_t>(y) * stride;
      Row::Fill(row - padX, row[0], padX);
      Row::Fill(row + width, row[width - 1], padX);
    }
  const uint8_t* first = plane - padX;
  const uint8_t* last = plane + static_cast<ptrdiff_t>(height - 1) * stride - padX;
  for (int y = 1; y <= padY; ++y) {
    Row::Copy(plane - padX - static_cast<ptrdiff_t>(y) * stride, first, width + 2 * padX);
    Row::Copy(plane - padX + static_cast<ptrdiff_t>(height - 1 + y) * stride, last, width + 2 * padX);
  }
}

}  // namespace hevc
