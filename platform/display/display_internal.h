// The surface table every backend keeps: geometry, visibility, stacking,
// shapes and the last pixels presented, from which the screen is composed.
#pragma once
#include <plat/display.h>

#include <map>
#include <mutex>

namespace plat::display::detail {

constexpr int kMaxSide = 8192;

// Sends the balloon to the desktop's notification server
// (org.freedesktop.Notifications) on the session bus, without waiting for
// its answer; false when there is no session bus (notify.cpp).
bool SendNotification(const Balloon& balloon);

class Headless : public Backend {
 public:
  std::string Name() const override { return "headless"; }
  SurfaceId CreateSurface(const SurfaceParams& params) override;
  bool DestroySurface(SurfaceId id) override;
  bool SetGeometry(SurfaceId id, const Rect& rect) override;
  bool SetVisible(SurfaceId id, bool visible) override;
  bool SetTitle(SurfaceId id, std::string_view title) override;
  bool PlaceAbove(SurfaceId id, SurfaceId below) override;
  bool SetShape(SurfaceId id, const std::vector<Rect>& rects) override;
  bool Present(SurfaceId id, const uint32_t* pixels, int width, int height, int stride,
               const Rect& damage) override;
  bool SetCursor(SurfaceId id, PointerShape shape) override;
  bool SetCursorImage(SurfaceId id, const CursorImage& image) override;
  PointerShape CursorOf(SurfaceId id) const override;
  void SetInputSink(InputSink sink) override;
  int Pump() override { return 0; }
  int WaitHandle() const override { return -1; }
  std::vector<Monitor> Monitors() override;
  std::vector<SurfaceId> Stacking() const override;
  Rect GeometryOf(SurfaceId id) const override;
  bool IsVisible(SurfaceId id) const override;
  std::vector<uint32_t> Compose(const Rect& area) const override;

  // For the x11 backend.
  std::string TitleOf(SurfaceId id) const;
  SurfaceKind KindOf(SurfaceId id) const;
  bool Exists(SurfaceId id) const;
  // The image a surface shows (kImage); empty for none.
  CursorImage CursorImageOf(SurfaceId id) const;
  static bool CursorImageOk(const CursorImage& image);
  // Copies the stored pixels of the rectangle (surface coordinates, already
  // inside the surface) into out, row after row.
  bool CopyPixels(SurfaceId id, const Rect& r, std::vector<uint32_t>* out) const;
  void Deliver(const InputEvent& e);

 private:
  struct Surface {
    Rect rect;
    SurfaceKind kind = SurfaceKind::kFramed;
    std::string title;
    bool visible = false;
    std::vector<Rect> shape;
    PointerShape cursor = PointerShape::kArrow;
    CursorImage cursorImage;  // kImage only
    std::vector<uint32_t> pixels;  // rect.Width() x rect.Height()
  };
  static bool SizeOk(const Rect& r);
  mutable std::mutex mu_;
  std::map<SurfaceId, Surface> surfaces_;
  std::vector<SurfaceId> stacking_;  // bottom to top
  SurfaceId next_ = 1;
  std::mutex sinkMu_;
  InputSink sink_;
};

}  // namespace plat::display::detail
