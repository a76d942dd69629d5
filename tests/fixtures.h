// Helpers the tests share: images written and read with libpng, bitmaps built
// byte by byte, files, and a temporary directory to run kelvor in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using bytes = std::vector<unsigned char>;

/// A text chunk: libpng's compression code (tEXt, zTXt or iTXt), key, text.
struct test_text {
  int compression;
  std::string key, text;
};

/// A PNG image as stored: header fields, the packed rows (no filter bytes),
/// the chunks that kelvor treats specially, and text to write around the
/// image data (not read back).
struct test_image {
  uint32_t width = 0, height = 0;
  int color_type = 2, bit_depth = 8, interlace = 0;
  bytes rows;                 // height rows of packed samples, big-endian at 16 bits
  std::vector<uint8_t> plte;  // palette, 3 bytes an entry
  bytes trns_alpha;           // palette transparency
  bool has_key = false;       // transparent-colour key
  uint16_t key[3] = {0, 0, 0};
  bool has_bkgd = false;
  uint16_t bkgd[3] = {0, 0, 0};
  std::vector<test_text> text_before, text_after;  // of the image data
  size_t row_bytes() const;
};

/// An 8-bit image of `color_type` (0 grey, 2 RGB, 6 RGBA) of noise (from
/// `seed`), for tests and demos; noise_rgb is its RGB one.
test_image noise_image(uint32_t width, uint32_t height, int color_type, uint32_t seed);
test_image noise_rgb(uint32_t width, uint32_t height, uint32_t seed);

/// A 256-pixel-wide RGBA picture, photo-like (a smooth picture with strong
/// noise, whose rows ISA-L compresses) or drawn (flat tiles of a few colours,
/// libdeflate's).
test_image picture(bool photo_like, uint32_t height);

/// Encodes `image` to `path` with libpng; throws on failure.
void write_png(const std::string& path, const test_image& image);
/// Decodes `path` with libpng and no transforms; throws on failure.
test_image read_png(const std::string& path);

/// A bitmap file: 14-byte file header, 40-byte info header, the colour masks
/// or the palette, and the pixels. Palette and pixel rows are filled from
/// `seed` (padding too, to catch stray edits).
bytes make_bmp(int32_t width, int32_t height, int bits, uint32_t seed, uint32_t colours_used = 0,
               uint32_t compression = 0, const std::vector<uint32_t>& masks = {});

/// How another encoder might write a bitmap: the size of its info header (40;
/// 108 or 124, which hold the bit fields), the rows stored in the other order,
/// the byte that pads its rows (and fills the unused bits of a row's last
/// byte), and a gap before the pixels.
struct bmp_encoding {
  uint32_t info_size = 40;
  bool flip_rows = false;
  unsigned char padding = 0;
  uint32_t gap = 0;
};

/// The image of `bmp` (laid out as make_bmp lays it out, uncompressed or with
/// bit fields) in the bytes `e` gives, with other resolution, image-size,
/// file-size and reserved fields.
bytes reencoded_bmp(const bytes& bmp, const bmp_encoding& e);

/// Files named in UTF-8 (on Windows too).
bytes read_file(const std::string& path);
void write_file(const std::string& path, const bytes& data);
void write_text(const std::string& path, const std::string& text);
/// `text` as the bytes of UTF-16 with its byte order mark, little- or big-endian.
std::string utf16_bytes(const std::u16string& text, bool big_endian);
bool exists(const std::string& path);
/// The names in directory `dir` (no "." or ".."), sorted.
std::vector<std::string> names_in(const std::string& dir);

/// Little-endian fields of a byte buffer.
uint32_t get32(const bytes& b, size_t at);
void put16(bytes& b, size_t at, uint32_t v);
void put32(bytes& b, size_t at, uint32_t v);

/// The newline that ends each line kelvor writes: "\r\n" on Windows, whose
/// runtime writes standard output and standard error in text mode.
extern const char* const newline;

/// `text` (UTF-8) in the system's ANSI code page (with `oem`, its OEM code
/// page) in `out`, and true, where the code page holds every character of it;
/// false where it does not, and on POSIX, which has no such code page.
bool in_code_page(const std::string& text, bool oem, std::string& out);

/// What one run of kelvor printed and returned.
struct run_result {
  std::string out, err;
  int status = -1;
};

/// kelvor's messages after the name of an entry that failed.
extern const char* const no_backup;
extern const char* const no_convert;
extern const char* const no_put_back;
extern const char* const no_restore;

/// What the console gets for one entry: its name, each message on a line of
/// its own, and the erase sequence (whose carriage returns are single bytes).
std::string shown(const std::string& entry, const std::vector<std::string>& messages = {});

/// Path of the kelvor executable under test.
const char* kelvor_exe();

/// The kelvor executable (or `exe`) started in the current directory with
/// `args` (words split at spaces), reading an empty standard input and writing
/// its standard output and error to ../kelvor.out and ../kelvor.err, or both
/// to ../kelvor.out with `one_file`, as a console gets them (`output` in place
/// of "kelvor" in those names, for processes that run side by side). The
/// destructor waits for it to end.
class kelvor_process {
 public:
  explicit kelvor_process(const std::string& args, const char* exe = kelvor_exe(),
                          bool one_file = false, const std::string& output = "kelvor");
  ~kelvor_process();
  kelvor_process(const kelvor_process&) = delete;
  kelvor_process& operator=(const kelvor_process&) = delete;

  /// Waits for the process to end; its exit status, or -1 when it was killed.
  int wait();
  /// Ends the process at once, leaving it no chance to clean up, and waits.
  void kill();

 private:
  intptr_t id_ = -1;  // a process id, or a process handle on Windows
  int status_ = -1;
};

/// Runs the kelvor executable (or `exe`) in the current directory with `args`.
run_result run_kelvor(const std::string& args = "", const char* exe = kelvor_exe());

/// What the process started with `output` (see kelvor_process) printed, once
/// it has ended with `status`.
run_result output_of(const std::string& output, int status, const std::string& args = "");

/// Sets an environment variable (such as KELVOR_JOBS) for the runs of kelvor
/// in its scope, and unsets it at the end.
class scoped_env {
 public:
  scoped_env(const char* name, const std::string& value);
  ~scoped_env();

 private:
  std::string name_;
};

/// Makes and enters a new temporary directory; leaves and removes it at the end.
class scoped_temp_dir {
 public:
  scoped_temp_dir();
  ~scoped_temp_dir();
  const std::string& path() const { return path_; }

 private:
  std::string path_, previous_;
};

/// `path` (or console text) with each folder named after the time under
/// backup/.kelvor/replaced spelt "WHEN", so that trees and messages made at
/// different times compare equal.
std::string kept_path(const std::string& path);

/// True when `path` (with "/" between names) lies in kelvor's bookkeeping
/// under backup/.kelvor: no backup copy.
bool is_bookkeeping_path(const std::string& path);

/// Makes the directories of the data tree that the backup tree mirrors.
void make_data_tree();

/// Makes the file at `path` read-only, as its owner makes it (no write
/// permission bit; on Windows, the read-only mark), or writable again.
void set_read_only(const std::string& path, bool read_only);
