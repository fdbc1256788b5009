/*
 * Decodes JPEG with libjpeg and returns its complaints as text. `readJpeg` loads the file and
 * `decodeJpeg` calls `decode`, which keeps the one message worth telling in `Errors`; a fatal
 * error jumps from libjpeg's callback back into `decode`, which frees the decompressor and returns
 * false. The caller owns the picture and the sizes `decode` fills in, so they outlast that jump.
 */
#include "camera/JpegImage.h"

#include <csetjmp>
#include <cstdio>
#include <fstream>
#include <string>
#include <iterator>
#include <vector>

#include <jpeglib.h>

namespace corvane {

namespace {

struct Errors {
    jpeg_error_mgr manager;  // first: libjpeg hands back a pointer to it
    std::jmp_buf failed;
    char message[JMSG_LENGTH_MAX];
    bool hasMessage;
};

void keepMessage(j_common_ptr info) {
    auto* errors = reinterpret_cast<Errors*>(info->err);
    if (errors->hasMessage) return;
    (*info->err->format_message)(info, errors->message);
    errors->hasMessage = true;
}

extern "C" void onJpegError(j_common_ptr info) {
    auto* errors = reinterpret_cast<Errors*>(info->err);
    errors->hasMessage = false;  // the error, not an earlier warning, says why it failed
    keepMessage(info);
    // libjpeg requires that its error handler does not return, hence the jump.
    std::longjmp(errors->failed, 1);
}

extern "C" void onJpegMessage(j_common_ptr info, int level) {
    if (level < 0) keepMessage(info);  // warnings only; trace messages are dropped
}

// Only plain objects live between setjmp and a longjmp back to it.
bool decode(const unsigned char* data, std::size_t size, int scale, cv::Size largest, cv::Mat& image,
            Errors& errors, JDIMENSION declared[2]) {
    jpeg_decompress_struct info{};
    info.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = onJpegError;
    errors.manager.emit_message = onJpegMessage;
    errors.hasMessage = false;
    // Set before the decompressor is created, as creating it can fail too; `info` starts zeroed,
    // so destroying it then finds nothing to free.
    if (setjmp(errors.failed)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
    jpeg_read_header(&info, TRUE);
    // Kept before the size check so that `decodeJpeg` can tell a refusal for size from a decoding
    // error.
    declared[0] = info.image_width;
    declared[1] = info.image_height;
    if (info.image_width > JDIMENSION(largest.width) || info.image_height > JDIMENSION(largest.height)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    info.out_color_space = JCS_EXT_BGR;
    info.scale_num = 1;
    info.scale_denom = static_cast<unsigned int>(scale);
    jpeg_start_decompress(&info);
    // The start call sets the output size with the scale applied: at `scale` 2 a 641×480 picture
    // needs 321×240.
    image.create(static_cast<int>(info.output_height), static_cast<int>(info.output_width), CV_8UC3);
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = image.ptr<unsigned char>(static_cast<int>(info.output_scanline));
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

}  // namespace

JpegImage readJpeg(const std::string& path, cv::Size largest) {
    std::ifstream file(path, std::ios::binary);
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    JpegImage result;
    // The iterators read the buffer without touching the stream's flags, so what shows here is a
    // file that did not open.
    if (!file.good() && !file.eof()) {
        result.problem = "cannot be read";
        return result;
    }
    if (bytes.empty()) {
        result.problem = "empty file";
        return result;
    }
    return decodeJpeg(bytes.data(), bytes.size(), 1, largest);
}

JpegImage decodeJpeg(const unsigned char* data, std::size_t size, int scale, cv::Size largest) {
    JpegImage result;
    Errors errors{};
    cv::Mat image;
    JDIMENSION declared[2] = {0, 0};
    const bool decoded = decode(data, size, scale, largest, image, errors, declared);
    if (!decoded && (declared[0] > JDIMENSION(largest.width) || declared[1] > JDIMENSION(largest.height))) {
        result.tooLarge = true;
        result.problem = "declares " + std::to_string(declared[0]) + "×" + std::to_string(declared[1]) +
                         " pixels, more than the " + std::to_string(largest.width) + "×" +
                         std::to_string(largest.height) + " allowed";
        return result;
    }
    if (errors.hasMessage) result.problem = errors.message;
    // After a failure `image` may be partly filled, so it is left out and only the message
    // returned; beside a picture, the message is a warning.
    if (decoded) result.image = image;
    return result;
}

}  // namespace corvane
