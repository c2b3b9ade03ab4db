// PNG in and out for the pi1 command, on libpng's row interface. libpng reports errors by longjmp, so
// every C++ object that lives across a setjmp is made before it.
#include "png_io.h"

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <map>
#include <png.h>

namespace pi1 {

namespace {

// Turns a picture into an indexed PNG and a PNG back into a picture file's bytes, wholly in
// memory. One context per call carries the input and its read position, or the output, together
// with the error text, through libpng's callbacks. Decoding checks the signature and size, lets
// readRaw unpack the pixels, then either checks them index by index or hands RGBA to
// pictureFromRgb. A libpng error jumps back to the setjmp of the function that began the work,
// which frees libpng's structures and reports failure.
struct PngContext {
    const std::vector<uint8_t>* input = nullptr;
    // Never passes input->size(): readBytes moves it only after checking that the bytes are there.
    size_t at = 0;
    std::vector<uint8_t>* output = nullptr;
    // A fixed array, so the error handler allocates nothing before it jumps; a longer message is
    // cut to 199 characters.
    char message[200] = {};
};

// libpng requires that this does not return. The text is copied before the jump because it may lie
// in a stack frame that the jump abandons.
void onError(png_structp png, png_const_charp message) {
    auto* context = static_cast<PngContext*>(png_get_error_ptr(png));
    std::snprintf(context->message, sizeof context->message, "%s", message);
    png_longjmp(png, 1);
}

// Given so that libpng does not print its warnings to standard error, as its default handler
// would.
void onWarning(png_structp, png_const_charp) {}

void readBytes(png_structp png, png_bytep data, size_t length) {
    auto* context = static_cast<PngContext*>(png_get_io_ptr(png));
    // Subtracting, rather than adding length to at, cannot wrap: with 100 bytes and at = 90, a
    // request for 11 finds 10 and fails. png_error does not return, so the copy is not reached.
    if (context->input->size() - context->at < length) png_error(png, "the file ends too soon");
    std::memcpy(data, context->input->data() + context->at, length);
    context->at += length;
}

void writeBytes(png_structp png, png_bytep data, size_t length) {
    auto* context = static_cast<PngContext*>(png_get_io_ptr(png));
    context->output->insert(context->output->end(), data, data + length);
}

// The output is a vector with nothing to flush, but a null here would select libpng's own flush,
// which takes the io pointer for a FILE.
void flushNothing(png_structp) {}

// What the reader found: one byte a pixel for an indexed file, four (RGBA) otherwise.
struct Raw {
    bool indexed = false;
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> pixels;
    std::vector<png_color> palette;
    std::vector<uint8_t> alphaOfIndex; // from tRNS; entries past its end are opaque
};

// Failed comes with text in the context's message; WrongSize leaves that empty and the size in
// Raw, from which decodePng words its own.
enum class ReadResult { Ok, WrongSize, Failed };

// The caller owns raw and rows, so their vectors outlive a jump and are destroyed normally. rows
// must already have one entry for each of the height rows.
ReadResult readRaw(PngContext& context, Raw& raw, std::vector<png_bytep>& rows) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &context, onError, onWarning);
    if (!png) {
        std::snprintf(context.message, sizeof context.message, "out of memory");
        return ReadResult::Failed;
    }
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        std::snprintf(context.message, sizeof context.message, "out of memory");
        return ReadResult::Failed;
    }
    // Any png_error below returns here a second time with a nonzero value. png and info are not
    // changed between the setjmp and such a jump, so both still hold what must be freed.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return ReadResult::Failed;
    }
    png_set_read_fn(png, &context, readBytes);
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
    // Mutated files seldom keep their checksums right: the fuzzer reads on past them to what they hold.
    png_set_crc_action(png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
#ifdef PNG_IGNORE_ADLER32
    png_set_option(png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
#endif
#endif
    png_read_info(png, info);
    raw.width = png_get_image_width(png, info);
    raw.height = png_get_image_height(png, info);
    // The size is known before a single row is read: a huge image is refused without being unpacked.
    if (raw.width != static_cast<uint32_t>(width) || raw.height != static_cast<uint32_t>(height)) {
        png_destroy_read_struct(&png, &info, nullptr);
        return ReadResult::WrongSize;
    }
    const int colourType = png_get_color_type(png, info);
    raw.indexed = colourType == PNG_COLOR_TYPE_PALETTE;
    if (raw.indexed) {
        // Spreads indexes of 1, 2 or 4 bits to a byte each, so that a row is always width bytes.
        png_set_packing(png);
        png_colorp entries = nullptr;
        int count = 0;
        // Copied, because the entries belong to info and go when it is destroyed.
        if (png_get_PLTE(png, info, &entries, &count)) raw.palette.assign(entries, entries + count);
        png_bytep alphas = nullptr;
        int alphaCount = 0;
        if (png_get_tRNS(png, info, &alphas, &alphaCount, nullptr) && alphas && alphaCount > 0)
            raw.alphaOfIndex.assign(alphas, alphas + alphaCount);
    } else {
        // Brings grey of fewer than 8 bits up to 8 and turns a tRNS colour into an alpha channel.
        png_set_expand(png);
        png_set_strip_16(png);
        png_set_gray_to_rgb(png);
        // Pixels with alpha of their own, or from tRNS, already have a fourth byte; the others get
        // an opaque one, so all end as RGBA.
        if (!(colourType & PNG_COLOR_MASK_ALPHA) && !png_get_valid(png, info, PNG_INFO_tRNS))
            png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    }
    png_set_interlace_handling(png);
    // Must follow the transformations above: only then does png_get_rowbytes give the size of the
    // rows as they will be delivered.
    png_read_update_info(png, info);
    const size_t bytesPerPixel = raw.indexed ? 1 : 4;
    // The buffer is sized from this figure, 320 bytes a row for indexes or 1280 for RGBA; a longer
    // row would be written past its end.
    if (png_get_rowbytes(png, info) != bytesPerPixel * width) png_error(png, "unexpected row layout");
    raw.pixels.assign(bytesPerPixel * width * height, 0);
    for (int y = 0; y < height; ++y)
        rows[static_cast<size_t>(y)] = raw.pixels.data() + bytesPerPixel * width * static_cast<size_t>(y);
    // The rows point into raw.pixels, which must not be resized until this is done.
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return ReadResult::Ok;
}

} // namespace

std::vector<uint8_t> encodePng(const Picture& picture) {
    std::vector<uint8_t> out;
    PngContext context;
    context.output = &out;
    std::vector<png_color> colours(16);
    for (size_t i = 0; i < 16; ++i) {
        const auto rgb = rgbOf(picture.palette[i]);
        colours[i] = {rgb[0], rgb[1], rgb[2]};
    }
    std::vector<png_bytep> rows(height);
    // A copy, since masking alters it: only the low 4 bits stay, so 0x1F becomes 15 and each index
    // fits the 16 entries.
    std::vector<uint8_t> pixels(picture.pixels);
    for (auto& p : pixels)
        p &= 0x0F;
    for (int y = 0; y < height; ++y)
        rows[static_cast<size_t>(y)] = pixels.data() + static_cast<size_t>(y * width);

    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &context, onError, onWarning);
    if (!png) return {};
    png_infop info = png_create_info_struct(png);
    // After a jump, out may hold the beginning of a file, so an empty vector is returned in its
    // place.
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(png, &context, writeBytes, flushNothing);
    png_set_IHDR(png, info, width, height, 4, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_PLTE(png, info, colours.data(), 16);
    png_write_info(png, info);
    // The rows hold a byte a pixel, while the file's depth is 4 bits: libpng packs each 320 bytes
    // into 160.
    png_set_packing(png);
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

std::vector<uint8_t> decodePng(const std::vector<uint8_t>& bytes, const Palette& reference,
                               std::string& error) {
    // The length is tested first, so the signature check cannot read past a short file.
    if (bytes.size() < 8 || png_sig_cmp(bytes.data(), 0, 8) != 0) {
        error = "not a PNG file";
        return {};
    }
    // IHDR is always the first chunk: a wrong size is refused before libpng goes looking for more.
    if (bytes.size() >= 24 && std::memcmp(&bytes[12], "IHDR", 4) == 0) {
        // Big-endian, as PNG stores its numbers: 00 00 01 40 gives 320. The test for 24 bytes
        // covers both reads, at 16 and at 20.
        const auto be32 = [&](size_t at) {
            return static_cast<uint32_t>(bytes[at] << 24 | bytes[at + 1] << 16 | bytes[at + 2] << 8 |
                                         bytes[at + 3]);
        };
        if (be32(16) != static_cast<uint32_t>(width) || be32(20) != static_cast<uint32_t>(height)) {
            error =
                std::to_string(be32(16)) + "x" + std::to_string(be32(20)) + " pixels; a picture is 320x200";
            return {};
        }
    }
    PngContext context;
    context.input = &bytes;
    Raw raw;
    std::vector<png_bytep> rows(height);
    switch (readRaw(context, raw, rows)) {
    case ReadResult::Failed:
        error = std::string("not a readable PNG: ") + context.message;
        return {};
    // Still needed after the early check, which is skipped when IHDR is not found at its usual
    // offset.
    case ReadResult::WrongSize:
        error =
            std::to_string(raw.width) + "x" + std::to_string(raw.height) + " pixels; a picture is 320x200";
        return {};
    case ReadResult::Ok:
        break;
    }

    if (!raw.indexed) {
        const PictureFromRgb made = pictureFromRgb(raw.pixels.data(), raw.width, raw.height, 4, reference);
        error = made.refusal;
        return made.file;
    }
    // Pixels run row by row, so i = 643 is reported as (3, 2).
    for (size_t i = 0; i < raw.pixels.size(); ++i) {
        const uint8_t index = raw.pixels[i];
        // Said only of the pixel that is refused: made for every pixel, it would cost more than the reading.
        const auto where = [&] {
            return "pixel (" + std::to_string(i % width) + ", " + std::to_string(i / width) +
                   ") has colour index " + std::to_string(index);
        };
        // The index is judged, not the palette's length: a palette of 256 entries passes if the
        // pixels use only the first 16.
        if (index > 15) {
            error = where() + "; a picture has colours 0 to 15";
            return {};
        }
        if (index >= raw.palette.size()) {
            error = where() + ", past the " + std::to_string(raw.palette.size()) + " entries of its palette";
            return {};
        }
        // Only entries that a pixel uses count, and any alpha below 255 is refused, not just full
        // transparency.
        if (index < raw.alphaOfIndex.size() && raw.alphaOfIndex[index] != 0xFF) {
            error = where() + ", which the PNG makes see-through; a picture has no transparency";
            return {};
        }
    }
    // A palette of fewer than 16 entries leaves the rest to the reference, so the figures keep their colours.
    Picture picture;
    // Entries from 16 on are dropped. The mask keeps 3 bits a component of a reference word, so
    // 0x0FFF becomes 0x0777.
    for (size_t i = 0; i < 16; ++i)
        picture.palette[i] = i < raw.palette.size()
                                 ? wordOf(raw.palette[i].red, raw.palette[i].green, raw.palette[i].blue)
                                 : static_cast<uint16_t>(reference[i] & 0x0777);
    picture.pixels = raw.pixels;
    return encode(picture);
}

} // namespace pi1
