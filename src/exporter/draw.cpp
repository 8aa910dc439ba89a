// The drawn coin image of a "png" export: cairo surfaces, librsvg for the icons (parsed from bytes
// without a base file, so nothing is fetched), FreeType for the text and libpng's simplified API
// for decoding and encoding (errors as values). cairo and librsvg are loaded at the first drawing.
#include <cairo.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <librsvg/rsvg.h>
#include <dlfcn.h>
#include <png.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "config/config.hpp"
#include "core/core.hpp"
#include "exporter/exporter.hpp"
#include "utils/clock.hpp"
#include "utils/constants.hpp"
#include "utils/readfile.hpp"

namespace zm::exporter {

namespace {

// cairo and librsvg, with the dozens of libraries they bring, are loaded at the first drawn export
// instead of at every start of the program: the table of the functions the drawing calls.
#define ZM_GFX_FUNCTIONS(X) \
  X(cairo_create) \
  X(cairo_destroy) \
  X(cairo_image_surface_create) \
  X(cairo_image_surface_get_data) \
  X(cairo_image_surface_get_height) \
  X(cairo_image_surface_get_stride) \
  X(cairo_image_surface_get_width) \
  X(cairo_paint) \
  X(cairo_restore) \
  X(cairo_save) \
  X(cairo_set_operator) \
  X(cairo_set_source_rgba) \
  X(cairo_set_source_surface) \
  X(cairo_surface_destroy) \
  X(cairo_surface_flush) \
  X(cairo_surface_mark_dirty) \
  X(g_error_free) \
  X(g_object_unref) \
  X(rsvg_handle_get_intrinsic_dimensions) \
  X(rsvg_handle_get_intrinsic_size_in_pixels) \
  X(rsvg_handle_new_from_data) \
  X(rsvg_handle_render_document)

// One pointer for each listed function, typed from the library's own header. A function added to
// the list gets its member here and its lookup in LoadGfx; one called by its plain name would need
// the library at program start.
struct Gfx {
#define ZM_GFX_MEMBER(f) decltype(&::f) f = nullptr;
  ZM_GFX_FUNCTIONS(ZM_GFX_MEMBER)
#undef ZM_GFX_MEMBER
};

// Set only after every function has been found, so a non-null pointer means a complete table.
const Gfx* g_gfx = nullptr;
std::string g_gfxError;

// Loads the libraries once; the table, or none with the reason in g_gfxError.
const Gfx* LoadGfx() {
  static std::once_flag once;
  // The outcome of the first attempt stays: after a failure later calls do not try again, and
  // return null with g_gfxError still holding the reason.
  std::call_once(once, [] {
    // Static, because g_gfx keeps pointing at it after this function has returned.
    static Gfx t;
    std::vector<void*> libs;
    for (const char* name : {"libglib-2.0.so.0", "libgobject-2.0.so.0", "libcairo.so.2", "librsvg-2.so.2"}) {
      // The handles stay open for the life of the process, since the table points into these
      // libraries.
      void* h = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (h == nullptr) {
        const char* e = ::dlerror();
        g_gfxError = e ? e : name;
        return;
      }
      libs.push_back(h);
    }
    // Looks for the symbol in the libraries in load order and casts the address to the type of the
    // member it fills.
    auto Bind = [&](auto& fn, const char* sym) {
      for (void* h : libs)
        if (void* p = ::dlsym(h, sym)) {
          fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(p);
          return true;
        }
      g_gfxError = std::string("no ") + sym;
      return false;
    };
    bool ok = true;
// Once one lookup fails the rest are skipped, so the error names the first missing function.
#define ZM_GFX_BIND(f) ok = ok && Bind(t.f, #f);
    ZM_GFX_FUNCTIONS(ZM_GFX_BIND)
#undef ZM_GFX_BIND
    if (ok) g_gfx = &t;
  });
  return g_gfx;
}

// The loaded table: only reached once DrawData has loaded it.
const Gfx& gx() { return *g_gfx; }

}  // namespace

// Owns a FreeType face and the file bytes it reads from. The face does not copy the bytes, so they
// must live as long as it does: the destructor releases the face, then the library, and data goes
// last as a member.
class Font {
 public:
  ~Font() {
    if (face) FT_Done_Face(face);
    if (lib) FT_Done_FreeType(lib);
  }
  Bytes data;
  FT_Library lib = nullptr;
  FT_Face face = nullptr;
};

Result<FontPtr> LoadFont(const std::string& path) {
  auto data = utils::ReadRequestFile(path);
  if (!data) return std::unexpected(data.error());
  auto f = std::make_shared<Font>();
  // Moved to its final place before the face is made, because the face keeps a pointer into this
  // buffer.
  f->data = std::move(*data);
  if (FT_Init_FreeType(&f->lib) != 0) return Fail(4100, "freetype: cannot initialise");
  if (FT_New_Memory_Face(f->lib, f->data.data(), static_cast<FT_Long>(f->data.size()), 0, &f->face) != 0) {
    // Keeps the destructor from releasing a face that was not created; the library is still
    // released there.
    f->face = nullptr;
    return Fail(4100, "freetype: invalid font " + path);
  }
  return FontPtr(f);
}

// Reads up to two hex digits for each of red, green and blue. "#1f0a2c" gives 31, 10, 44 and
// "#12345" gives 18, 52, 5. "#fff" fails, as red takes "ff", green takes "f" and blue finds
// nothing. Text after the sixth digit is ignored.
Result<Color> ParseHexColor(std::string_view text) {
  if (text.empty() || text[0] != '#') return Fail(4100, "expected #");
  Color c;
  uint8_t* parts[3] = {&c.R, &c.G, &c.B};
  size_t p = 1;
  auto hex = [](char ch) -> int {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
  };
  for (auto* part : parts) {
    int v = 0, n = 0;
    while (n < 2 && p < text.size() && hex(text[p]) >= 0) {
      v = v * 16 + hex(text[p]);
      p++;
      n++;
    }
    // A channel needs at least one digit; with at most two, v stays within 255 and fits the byte.
    if (n == 0) return Fail(4100, "expected hex number");
    *part = static_cast<uint8_t>(v);
  }
  return c;
}

namespace {

// Templates larger than this many pixels a side are refused before decoding.
constexpr uint32_t MAX_TEMPLATE_SIDE = 8192;

using Surface = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;
using Cairo = std::unique_ptr<cairo_t, decltype(&cairo_destroy)>;

// Raises each side to at least 1, so the 0x0 size that DrawData has for a JPEG or GIF template
// still gives a usable surface. The release function comes from the loaded table too.
Surface NewSurface(int w, int h) {
  return Surface(gx().cairo_image_surface_create(CAIRO_FORMAT_ARGB32, std::max(w, 1), std::max(h, 1)),
                 gx().cairo_surface_destroy);
}

// Builds a pixel as cairo's ARGB32 holds it: alpha in the top byte and colours already multiplied
// by it. Adding 127 rounds to the nearest value: 200 at alpha 127 is 99.6 and becomes 100, where
// plain division would give 99.
uint32_t Premul(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  auto m = [a](uint8_t v) { return static_cast<uint32_t>((v * a + 127) / 255); };
  return (uint32_t{a} << 24) | (m(r) << 16) | (m(g) << 8) | m(b);
}

// The format name of an image from its first bytes.
std::string FormatOf(const Bytes& b) {
  // The fixed eight-byte PNG signature. Each test checks the length first, so a short or empty
  // file matches nothing and gives "".
  static const uint8_t png[8] = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
  if (b.size() >= 8 && std::memcmp(b.data(), png, 8) == 0) return "png";
  if (b.size() >= 3 && b[0] == 0xff && b[1] == 0xd8 && b[2] == 0xff) return "jpeg";
  if (b.size() >= 6 && (std::memcmp(b.data(), "GIF87a", 6) == 0 || std::memcmp(b.data(), "GIF89a", 6) == 0))
    return "gif";
  return "";
}

// A PNG decoded into a surface.
Result<Surface> DecodePNG(const Bytes& b) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  // This step reads only the header, so the size can be checked before memory for the pixels is
  // set aside.
  if (!png_image_begin_read_from_memory(&img, b.data(), b.size())) return Fail(4100, std::string("png: ") + img.message);
  // At the limit of 8192 by 8192 the pixel buffer takes 256 MiB.
  if (img.width > MAX_TEMPLATE_SIDE || img.height > MAX_TEMPLATE_SIDE) {
    // Needed because the read is given up halfway; png_image_finish_read releases the image
    // itself.
    png_image_free(&img);
    return Fail(4100, "png: image too large");
  }
  // Set after the header was read, it makes libpng convert any PNG, grey or palette ones included,
  // to four 8-bit channels.
  img.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> px(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, px.data(), 0, nullptr)) return Fail(4100, std::string("png: ") + img.message);
  Surface s = NewSurface(static_cast<int>(img.width), static_cast<int>(img.height));
  // cairo requires a flush before its pixels are touched directly and mark_dirty afterwards, or it
  // may work with stale content.
  gx().cairo_surface_flush(s.get());
  uint8_t* d = gx().cairo_image_surface_get_data(s.get());
  const int stride = gx().cairo_image_surface_get_stride(s.get());
  for (uint32_t y = 0; y < img.height; y++)
    for (uint32_t x = 0; x < img.width; x++) {
      const uint8_t* p = &px[(size_t{y} * img.width + x) * 4];
      // stride counts bytes and may exceed four times the width, so rows are stepped on the byte
      // pointer before the cast to pixels.
      reinterpret_cast<uint32_t*>(d + y * stride)[x] = Premul(p[0], p[1], p[2], p[3]);
    }
  gx().cairo_surface_mark_dirty(s.get());
  return s;
}

// The reverse of DecodePNG: undoes the alpha multiplication and writes the pixels as a PNG in
// memory.
Result<Bytes> EncodePNG(cairo_surface_t* s) {
  gx().cairo_surface_flush(s);
  const int w = gx().cairo_image_surface_get_width(s), h = gx().cairo_image_surface_get_height(s);
  const int stride = gx().cairo_image_surface_get_stride(s);
  const uint8_t* d = gx().cairo_image_surface_get_data(s);
  std::vector<uint8_t> px(size_t(w) * h * 4);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      const uint32_t v = reinterpret_cast<const uint32_t*>(d + y * stride)[x];
      const uint8_t a = v >> 24;
      // Divides the alpha out again, with a/2 for rounding. Colour 100 at alpha 128 gives 199,
      // though Premul made that 100 from 200, so half-transparent pixels can shift slightly; at
      // alpha 255 the value is exact. Alpha 0 gives 0 and avoids a division by zero.
      auto un = [a](uint32_t c) { return static_cast<uint8_t>(a == 0 ? 0 : std::min<uint32_t>(255, (c * 255 + a / 2) / a)); };
      uint8_t* p = &px[(size_t(y) * w + x) * 4];
      p[0] = un((v >> 16) & 0xff);
      p[1] = un((v >> 8) & 0xff);
      p[2] = un(v & 0xff);
      p[3] = a;
    }
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(w);
  img.height = static_cast<png_uint_32>(h);
  img.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With no buffer given, this first call only reports the size needed; the second one writes.
  if (!png_image_write_to_memory(&img, nullptr, &size, 0, px.data(), 0, nullptr))
    return Fail(4100, std::string("png: ") + img.message);
  Bytes out(size);
  if (!png_image_write_to_memory(&img, out.data(), &size, 0, px.data(), 0, nullptr))
    return Fail(4100, std::string("png: ") + img.message);
  // Cut to the bytes really written.
  out.resize(size);
  return out;
}

// A parsed SVG and its size. The default release function is read through gx(), so an Icon may be
// created only after LoadGfx has succeeded.
struct Icon {
  std::unique_ptr<RsvgHandle, decltype(&g_object_unref)> h{nullptr, gx().g_object_unref};
  double w = 0, hgt = 0;
};

Result<Icon> ParseSVG(const Bytes& b) {
  GError* err = nullptr;
  Icon ic;
  ic.h.reset(gx().rsvg_handle_new_from_data(b.data(), b.size(), &err));
  if (!ic.h) {
    std::string e = err ? err->message : "invalid SVG";
    // The error belongs to the caller and is freed once its text has been copied.
    if (err) gx().g_error_free(err);
    return Fail(4100, e);
  }
  gboolean hasW = false, hasH = false, hasVB = false;
  RsvgLength lw, lh;
  RsvgRectangle vb{};
  gx().rsvg_handle_get_intrinsic_dimensions(ic.h.get(), &hasW, &lw, &hasH, &lh, &hasVB, &vb);
  // The viewBox decides the size when there is one. Otherwise the width and height must convert to
  // pixels, which fails for relative ones such as percentages.
  if (hasVB) {
    ic.w = vb.width;
    ic.hgt = vb.height;
  } else if (!gx().rsvg_handle_get_intrinsic_size_in_pixels(ic.h.get(), &ic.w, &ic.hgt)) {
    return Fail(4100, "SVG has no size");
  }
  return ic;
}

// The icon rasterised into an image of its own size, drawn into a w × h viewport.
Surface Rasterise(const Icon& ic, double vw, double vh) {
  // Fractions are dropped: a width of 24.7 gives 24 pixels.
  Surface s = NewSurface(static_cast<int>(ic.w), static_cast<int>(ic.hgt));
  Cairo cr(gx().cairo_create(s.get()), gx().cairo_destroy);
  RsvgRectangle vp{0, 0, vw, vh};
  GError* err = nullptr;
  if (!gx().rsvg_handle_render_document(ic.h.get(), cr.get(), &vp, &err) && err) gx().g_error_free(err);
  return s;
}

// Draws img with its top-left corner at x, y. DrawData leaves the canvas on SOURCE, with which
// transparent parts of img would wipe out what lies below, so OVER is set here; save and restore
// keep that change local.
void Blend(cairo_t* cr, cairo_surface_t* img, double x, double y) {
  gx().cairo_save(cr);
  gx().cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  gx().cairo_set_source_surface(cr, img, x, y);
  gx().cairo_paint(cr);
  gx().cairo_restore(cr);
}


// Draws the text into a transparent strip of its own, then blends the strip onto the canvas,
// turned first if vertical. Each byte of the text is taken as one character code. On a failure the
// line is logged and left out, and the canvas stays as it was.
void DrawTextOn(const Context& ctx, cairo_t* canvas, const Font& font, int x, int y, Color col, int size,
                const std::string& text, bool vertical) {
  const auto& log = logger::L(ctx);
  FT_Face face = font.face;
  // Set on every call, because lines of different sizes share one face. A width of 0 means the
  // same as the height.
  if (FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(size)) != 0) {
    log.Errorf("Failed to write a symbol: {}", "cannot set the font size");
    return;
  }
  // Converts font units to pixels. At size 32 with 1000 units per em, a bounding box 1200 units
  // wide gives 38 pixels.
  const double scale = double(size) / face->units_per_EM;
  const int gw = static_cast<int>((face->bbox.xMax - face->bbox.xMin) * scale);
  const int gh = static_cast<int>((face->bbox.yMax - face->bbox.yMin) * scale);
  // Each character gets the width of the font's largest box, so five of them take 190 pixels at 38
  // each; the unused rest stays transparent.
  const int W = gw * static_cast<int>(text.size()), H = gh;
  log.Debugf("image size  {}x{} px", W, H);
  // Empty text or a box that rounds to nothing leaves nothing to draw.
  if (W <= 0 || H <= 0) return;
  Surface img = NewSurface(W, H);
  gx().cairo_surface_flush(img.get());
  uint8_t* d = gx().cairo_image_surface_get_data(img.get());
  const int stride = gx().cairo_image_surface_get_stride(img.get());
  // Kept as a fraction and rounded down only when a glyph is placed, so rounding errors do not add
  // up along the line.
  double pen = 0;
  for (unsigned char ch : text) {
    if (FT_Load_Char(face, ch, FT_LOAD_RENDER) != 0) {
      log.Errorf("Failed to write a symbol: {}", "cannot render glyph");
      return;
    }
    const FT_GlyphSlot g = face->glyph;
    // The baseline lies at row size of the strip, and bitmap_top counts the rows above it: at size
    // 32 a glyph with top 23 starts in row 9.
    const int ox = static_cast<int>(std::floor(pen)) + g->bitmap_left, oy = size - g->bitmap_top;
    for (unsigned r = 0; r < g->bitmap.rows; r++)
      for (unsigned c = 0; c < g->bitmap.width; c++) {
        const int px = ox + static_cast<int>(c), py = oy + static_cast<int>(r);
        // Glyph parts outside the strip are dropped; without this test they would be written
        // outside the pixel buffer.
        if (px < 0 || py < 0 || px >= W || py >= H) continue;
        const uint8_t cov = g->bitmap.buffer[r * g->bitmap.pitch + c];
        if (cov == 0) continue;
        // The glyph's coverage scales the colour's alpha, which gives smooth edges: coverage 128
        // with alpha 255 gives 128.
        const uint8_t a = static_cast<uint8_t>(cov * col.A / 255);
        uint32_t& dst = reinterpret_cast<uint32_t*>(d + py * stride)[px];
        const uint32_t src = Premul(col.R, col.G, col.B, a);
        // source over destination, premultiplied
        auto over = [&](int sh) {
          // Blended rather than stored, since neighbouring glyphs may overlap. Source 100 with
          // alpha 128 over 255 gives 100 + 127 = 227.
          const uint32_t s = (src >> sh) & 0xff, t = (dst >> sh) & 0xff;
          return std::min<uint32_t>(255, s + t * (255 - a) / 255) << sh;
        };
        dst = over(24) | over(16) | over(8) | over(0);
      }
    // FreeType gives the advance in 1/64 pixel, so 1152 is 18 pixels; 0.05 is added as extra
    // spacing.
    pen += g->advance.x / 64.0 + 0.05;
  }
  gx().cairo_surface_mark_dirty(img.get());
  if (!vertical) return Blend(canvas, img.get(), x, y);
  // A quarter turn clockwise: the top-left corner goes to the top-right.
  Surface rot = NewSurface(H, W);
  gx().cairo_surface_flush(rot.get());
  uint8_t* rd = gx().cairo_image_surface_get_data(rot.get());
  const int rs = gx().cairo_image_surface_get_stride(rot.get());
  // Column ox becomes row ox, and row oy becomes column H - 1 - oy. With H at 40, the pixel in
  // column 10, row 5 lands in column 34, row 10.
  for (int oy = 0; oy < H; oy++)
    for (int ox = 0; ox < W; ox++)
      reinterpret_cast<uint32_t*>(rd + ox * rs)[H - 1 - oy] = reinterpret_cast<uint32_t*>(d + oy * stride)[ox];
  gx().cairo_surface_mark_dirty(rot.get());
  // For vertical text too, x and y are the top-left corner of what is seen, here of the turned
  // strip.
  Blend(canvas, rot.get(), x, y);
}

}  // namespace

// Paints from back to front: background colour, template, icons, text; then encodes and hands the
// PNG to InsertPNGData with the data. The order also decides which error is returned: with a JPEG
// template and a missing icon it is the icon's, not 4147.
Result<Bytes> Exporter::DrawData(const Context& ctx, const std::string& amountText, const std::string& second,
                                 std::span<const uint8_t> data) const {
  const auto& log = logger::L(ctx);
  // Must come first, since every drawing helper calls through gx(), which dereferences the table
  // without a check.
  if (LoadGfx() == nullptr) {
    log.Errorf("Failed to load the drawing libraries: {}", g_gfxError);
    return Fail(4100, "Failed to load the drawing libraries: " + g_gfxError);
  }
  const std::string dir = core::GetTemplateDirPath();
  const std::string bgPath = dir + "/bgImg.png";
  auto bg = utils::ReadRequestFile(bgPath);
  if (!bg) {
    log.Errorf("Failed to read {}: {}", bgPath, bg.error().Message);
    return std::unexpected(bg.error());
  }
  // A JPEG or GIF template needs no decoder: it is refused once the drawing is done.
  const std::string format = FormatOf(*bg);
  // Stays empty for a JPEG or GIF, which makes the size below 0x0 and the canvas a single pixel.
  std::optional<Surface> tpl;
  if (format == "png") {
    auto s = DecodePNG(*bg);
    if (!s) {
      log.Errorf("Failed to decode {}:", bgPath);
      return std::unexpected(s.error());
    }
    tpl = std::move(*s);
  } else if (format.empty()) {
    log.Errorf("Failed to decode {}:", bgPath);
    return Fail(4100, "image: unknown format");
  }
  const int w = tpl ? gx().cairo_image_surface_get_width(tpl->get()) : 0;
  const int h = tpl ? gx().cairo_image_surface_get_height(tpl->get()) : 0;
  log.Debugf("Decoded PNG {}: {}x{}", format, w, h);

  Surface canvas = NewSurface(w, h);
  Cairo cr(gx().cairo_create(canvas.get()), gx().cairo_destroy);
  const std::string bgColor = config::EXPORT_BACKGROUND.load();
  auto back = ParseHexColor(bgColor);
  if (!back) {
    log.Errorf("Failed to parse config hex color {}: {}", bgColor, back.error().Message);
    return Fail(4103, "Failed to parse config hex color");
  }
  // SOURCE replaces the new surface's transparent pixels. The canvas is opaque from here on and
  // OVER keeps it so, which makes the colour conversion in EncodePNG exact.
  gx().cairo_set_operator(cr.get(), CAIRO_OPERATOR_SOURCE);
  gx().cairo_set_source_rgba(cr.get(), back->R / 255.0, back->G / 255.0, back->B / 255.0, 1.0);
  gx().cairo_paint(cr.get());
  if (tpl) Blend(cr.get(), tpl->get(), 0, 0);

  const std::string p1 = dir + "/listIcon.svg", p2 = dir + "/unionIcon.svg";
  // Icon files are read with a limit of 4 MiB.
  auto b1 = utils::ReadRequestFile(p1, 4ull << 20);
  if (!b1) {
    log.Errorf("Failed to read {}: {}", p1, b1.error().Message);
    return std::unexpected(b1.error());
  }
  auto b2 = utils::ReadRequestFile(p2, 4ull << 20);
  if (!b2) {
    log.Errorf("Failed to read {}: {}", p2, b2.error().Message);
    return std::unexpected(b2.error());
  }
  auto i1 = ParseSVG(*b1);
  if (!i1) {
    log.Errorf("Failed to read stream1 {}: {}", p1, i1.error().Message);
    return std::unexpected(i1.error());
  }
  auto i2 = ParseSVG(*b2);
  if (!i2) {
    log.Errorf("Failed to read stream2 {}: {}", p2, i2.error().Message);
    return std::unexpected(i2.error());
  }
  log.Debugf("read {}x{} {}x{}", static_cast<int>(i1->w), static_cast<int>(i1->hgt), static_cast<int>(i2->w),
             static_cast<int>(i2->hgt));
  Surface r1 = Rasterise(*i1, std::floor(i1->w), std::floor(i1->hgt));
  Surface r2 = Rasterise(*i2, std::floor(i2->w), std::floor(i2->w));
  // The icons stand left of the two text lines at x 55: this one beside the upper-cased text, the
  // next beside the date.
  Blend(cr.get(), r1.get(), 24, 325);
  Blend(cr.get(), r2.get(), 24, 360);

  const std::string brandText = config::BRAND_COLOR.load();
  auto brand = ParseHexColor(brandText);
  if (!brand) {
    log.Errorf("Failed to parse config hex color {}: {}", brandText, brand.error().Message);
    return Fail(4103, "Failed to parse config hex brand color");
  }
  const Color white{255, 255, 255, 255};
  std::string upper = second;
  // Goes through unsigned char because toupper is undefined for negative values, which a plain
  // char can hold.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::tm now = utils::LocalNow();
  // tm_mon counts from 0 and tm_year from 1900, so month 0 prints as 01 and year 100 as 2000.
  const std::string date = fmt::format("{:02}/{:02}/{:04}", now.tm_mon + 1, now.tm_mday, now.tm_year + 1900);
  // One text line: position, pixel size, colour, text, whether it runs downwards, and which of the
  // two fonts it uses.
  struct Line {
    int x, y, size;
    Color c;
    std::string text;
    bool vertical, bold;
  };
  const Line lines[] = {
      {5, 20, 32, *brand, "ZM", true, true},
      {5, 85, 32, white, amountText, true, true},
      {15, 485, 32, white, amountText, false, true},
      {15, 575, 16, white, "Upload this file to your Loftravault", false, false},
      {15, 598, 16, white, "or POWN it and keep it wherever you want", false, false},
      {15, 635, 14, *brand, std::string("More info on ") + utils::PRODUCT_SITE, false, false},
      {205, 20, 32, *brand, "Zelmark", false, true},
      {55, 322, 16, white, upper, false, false},
      {55, 358, 16, white, date, false, false},
  };
  // DrawText returns nothing, so a line that cannot be drawn does not stop the export.
  for (const auto& l : lines) DrawText(ctx, cr.get(), l.x, l.y, l.c, l.size, l.text, l.vertical, l.bold);

  // Only "jpeg" and "gif" can fail here, since an unknown format was refused above.
  if (format != "png") return Fail(4147, "Template file type " + format + " is not supported");
  auto png = EncodePNG(canvas.get());
  if (!png) return png;
  // The data goes into the finished PNG and has no influence on the drawn picture.
  return Worker.InsertPNGData(ctx, *png, data);
}

void Exporter::DrawText(const Context& ctx, cairo_t* canvas, int x, int y, Color colour, int size,
                        const std::string& text, bool vertical, bool bold) const {
  // Bold text uses font, other text rfont. If that font is not loaded the line is left out without
  // a log entry.
  const FontPtr& f = bold ? font : rfont;
  if (!f || text.empty()) return;
  DrawTextOn(ctx, canvas, *f, x, y, colour, size, text, vertical);
}

}  // namespace zm::exporter
