/*
 * Declares the runtime's C interface by hand, so that the library can be loaded while the program
 * runs instead of being linked. The loader fills pointers of the function types by export name;
 * the finder and receiver then pass these records to the runtime or have it fill them. Both sides
 * read the same raw memory, so the order and type of each field must stay as they are, and the
 * assertions at the end stop the build when a checked size or offset changes.
 */
#pragma once
// The NDI runtime's public C records and entry point signatures, declared from the
// SDK's documented layout (x86-64). Only the fields this application fills or reads
// are named in comments; the layout of every field is kept so the sizes match.
#include <cstddef>
#include <cstdint>
#include <limits>

extern "C" {

struct NDIlib_source_t {
    const char* p_ndi_name;     // NUL-terminated UTF-8 name
    const char* p_url_address;  // left null when connecting
};

// The bool is followed by 7 bytes of padding, which puts p_groups at offset 8.
struct NDIlib_find_create_t {
    bool show_local_sources;
    const char* p_groups;
    const char* p_extra_ips;
};

// NDIlib_recv_color_format_e, NDIlib_recv_bandwidth_e
enum : std::int32_t {
    // Opaque video arrives as BGRX and video with alpha as BGRA, the two formats ndiFit accepts.
    NDIlib_recv_color_format_BGRX_BGRA = 0,
    NDIlib_recv_color_format_fastest = 100,
    NDIlib_recv_bandwidth_metadata_only = -10,
    NDIlib_recv_bandwidth_audio_only = 10,
    // Being 0, this is what a zeroed create record asks for, so the receiver sets the highest
    // bandwidth explicitly.
    NDIlib_recv_bandwidth_lowest = 0,
    NDIlib_recv_bandwidth_highest = 100,
};

struct NDIlib_recv_create_v3_t {
    NDIlib_source_t source_to_connect_to;
    // A fixed 32-bit integer, as is bandwidth, so the two fill offsets 16 to 23 exactly.
    std::int32_t color_format;  // NDIlib_recv_color_format_e
    std::int32_t bandwidth;     // NDIlib_recv_bandwidth_e
    bool allow_video_fields;
    const char* p_ndi_recv_name;
};

struct NDIlib_video_frame_v2_t {
    int xres;
    int yres;
    std::uint32_t FourCC;  // NDIlib_FourCC_video_type_e
    int frame_rate_N;
    int frame_rate_D;
    // Width over height as displayed; ndiFit takes 0 or less to mean square pixels.
    float picture_aspect_ratio;
    std::int32_t frame_format_type;  // NDIlib_frame_format_type_e
    // The seven 4-byte fields above end at 28, so 4 bytes of padding bring this to offset 32.
    std::int64_t timecode;
    std::uint8_t* p_data;
    // The FourCC decides which member applies; ndiFit therefore checks the format before it reads
    // the stride.
    union {
        int line_stride_in_bytes;
        int data_size_in_bytes;
    };
    const char* p_metadata;
    // Counted in units of 100 ns; the receiver divides by 10000 to get milliseconds.
    std::int64_t timestamp;
};

struct NDIlib_metadata_frame_t {
    int length;
    std::int64_t timecode;
    // Belongs to the runtime until freeMetadata, so the text must be read before the frame is
    // given back.
    char* p_data;
};

// NDIlib_frame_type_e
enum : std::int32_t {
    // Nothing arrived within the timeout; with a timeout of 0 it tells catchUp that the queue is
    // empty.
    NDIlib_frame_type_none = 0,
    NDIlib_frame_type_video = 1,
    NDIlib_frame_type_audio = 2,
    NDIlib_frame_type_metadata = 3,
    NDIlib_frame_type_error = 4,
    NDIlib_frame_type_status_change = 100,
};

// Entry points, by export name.
using NDIlib_initialize_fn = bool (*)();
using NDIlib_version_fn = const char* (*)();
using NDIlib_find_create_v2_fn = void* (*)(const NDIlib_find_create_t*);
using NDIlib_find_wait_for_sources_fn = bool (*)(void* finder, std::uint32_t timeoutMs);
using NDIlib_find_get_current_sources_fn = const NDIlib_source_t* (*)(void* finder, std::uint32_t* count);
using NDIlib_find_destroy_fn = void (*)(void* finder);
using NDIlib_recv_create_v3_fn = void* (*)(const NDIlib_recv_create_v3_t*);
using NDIlib_recv_capture_v2_fn = std::int32_t (*)(void* recv, NDIlib_video_frame_v2_t* video, void* audio,
                                                   NDIlib_metadata_frame_t* metadata, std::uint32_t timeoutMs);
using NDIlib_recv_free_video_v2_fn = void (*)(void* recv, const NDIlib_video_frame_v2_t* video);
using NDIlib_recv_free_metadata_fn = void (*)(void* recv, const NDIlib_metadata_frame_t* metadata);
using NDIlib_recv_destroy_fn = void (*)(void* recv);
using NDIlib_recv_ptz_is_supported_fn = bool (*)(void* recv);
using NDIlib_recv_ptz_zoom_fn = bool (*)(void* recv, float zoomValue);

}  // extern "C"

namespace vantrel::ndi {

// The FourCC codes: the four letters in memory order.
inline constexpr std::uint32_t fourCCBGRA = 0x41524742;  // 'B','G','R','A'
// B, 0x42, is the lowest byte and X, 0x58, the highest, since x86-64 stores the low byte first.
inline constexpr std::uint32_t fourCCBGRX = 0x58524742;  // 'B','G','R','X'
// A frame without a timestamp.
inline constexpr std::int64_t timestampUndefined = std::numeric_limits<std::int64_t>::max();

static_assert(sizeof(NDIlib_source_t) == 16);
static_assert(sizeof(NDIlib_find_create_t) == 24);
static_assert(sizeof(NDIlib_recv_create_v3_t) == 40);
static_assert(sizeof(NDIlib_video_frame_v2_t) == 72);
static_assert(sizeof(NDIlib_metadata_frame_t) == 24);
// The sizes alone would not notice two fields of equal size changing places, so offsets are
// checked too.
static_assert(offsetof(NDIlib_find_create_t, p_groups) == 8);
static_assert(offsetof(NDIlib_find_create_t, p_extra_ips) == 16);
static_assert(offsetof(NDIlib_recv_create_v3_t, color_format) == 16);
static_assert(offsetof(NDIlib_recv_create_v3_t, bandwidth) == 20);
static_assert(offsetof(NDIlib_recv_create_v3_t, allow_video_fields) == 24);
static_assert(offsetof(NDIlib_recv_create_v3_t, p_ndi_recv_name) == 32);
static_assert(offsetof(NDIlib_video_frame_v2_t, FourCC) == 8);
static_assert(offsetof(NDIlib_video_frame_v2_t, picture_aspect_ratio) == 20);
static_assert(offsetof(NDIlib_video_frame_v2_t, p_data) == 40);
static_assert(offsetof(NDIlib_video_frame_v2_t, line_stride_in_bytes) == 48);
static_assert(offsetof(NDIlib_video_frame_v2_t, p_metadata) == 56);
static_assert(offsetof(NDIlib_video_frame_v2_t, timestamp) == 64);
static_assert(offsetof(NDIlib_metadata_frame_t, p_data) == 16);

}  // namespace vantrel::ndi
