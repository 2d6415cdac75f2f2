/*
 * Decodes H.264, HEVC and MJPEG frames into VideoPicture descriptions and draws each picture into
 * every renderer attached to the decoder. CVideoDraw holds up to kMaxRenderers renderers, one per
 * widget. CVideoDecDDraw adds a CVideoDecoder and keeps the last picture for snapshots.
 * CVideoDecoder builds its engine from the stream's own headers (an H.264 or HEVC SPS, or a JPEG
 * SOF size) and rebuilds it when the size changes. It counts each engine or buffer release, so
 * holders of old plane pointers can tell they went stale. Below these sit the start-code search,
 * SPS and SOF readers, I420 packing and a raw-YUV JPEG writer.
 */
#include "media/video/video_decoder.h"

#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "codecs/common/param_sets.h"
#include "codecs/h264/h264dec.h"
#include "codecs/hevc/ih265d.h"
#include "media/video/video_render.h"

std::recursive_mutex& MediaLock() {
  static std::recursive_mutex lock;
  return lock;
}

namespace {

// Each packet must begin with this four-byte code, and HEVC packets are split at it.
const uint8_t kStartCode[4] = {0, 0, 0, 1};
// Each new HEVC engine takes the next number as its channel; the count is never lowered.
int32_t g_hevcChannels = 0;  // under MediaLock

// Largest picture side the front accepts from a header.
constexpr int32_t kMaxSide = 8192;
// Least H.264 engine size in macroblocks that H264Dec_Create keeps as asked.
constexpr uint32_t kH264LeastWidthMbs = 2, kH264LeastHeightMbs = 6;

// Length of the NAL unit that starts at data (after its start code) up to the next start code.
uint32_t NalExtent(const uint8_t* data, uint32_t length) {
  // Matches the three-byte 00 00 01, so a four-byte start code is found at its second byte and the
  // length then includes the zero before it. With no further start code the whole rest counts.
  for (uint32_t i = 0; i + 3 <= length; ++i)
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) return i;
  return length;
}

// Allocation hooks handed to the HEVC engine; HevcMessage discards every message.
void* HevcMalloc(int32_t, uint32_t size) { return std::malloc(size); }
void HevcFree(int32_t, void* p) { std::free(p); }
void HevcMessage(int32_t, int32_t, const char*, ...) {}

// mgr comes first so that libjpeg's err pointer can be cast back to the whole struct in
// JpegErrorExit.
struct JpegError {
  jpeg_error_mgr mgr;
  jmp_buf jump;
};

// Replaces libjpeg's default error exit with a longjmp back to the setjmp in the decode or encode
// call; it never returns.
void JpegErrorExit(j_common_ptr info) {
  auto* err = reinterpret_cast<JpegError*>(info->err);
  longjmp(err->jump, 1);
}
void JpegNoMessage(j_common_ptr) {}

}  // namespace

// Holds the state of all three engines. SetCodec and Close replace it whole.
struct CVideoDecoderState {
  // H.264
  H264DecContext* h264 = nullptr;
  // The picture size in macroblocks, before the least-size raise; each new SPS is compared with
  // it.
  H264DecParam h264Param{};
  // HEVC
  IH265D_HANDLE hevc = nullptr;
  IH265D_InitParam hevcParam{};
  // The reference count the next HEVC Open uses, taken from the SPS.
  int32_t hevcRefs = 0;
  // The last VPS seen. It is held until an SPS has made an engine, then fed to it and cleared.
  std::vector<uint8_t> vps;
  // MJPEG
  bool jpegMade = false;
  jpeg_decompress_struct jpeg{};
  JpegError jpegErr{};
  // The SOF size the current MJPEG engine was made for; a different size rebuilds it.
  int32_t jpegWidth = 0, jpegHeight = 0;
};

// ---- CVideoDraw ----

CVideoDraw::CVideoDraw(QWidget* window) {
  if (window) AddWindow(window);
}

CVideoDraw::~CVideoDraw() { RemoveAll(); }

// Refuses null, a widget already attached, and a full table.
bool CVideoDraw::AddWindow(QWidget* window) {
  if (!window || count_ >= kMaxRenderers) return false;
  for (int i = 0; i < count_; ++i)
    if (renders_[i]->Widget() == window) return false;
  std::lock_guard<std::mutex> g(drawLock_);
  renders_[count_++] = new CDDrawVideoRender(window);
  return true;
}

// Deletes under drawLock_, so no DrawPicture is using a renderer while it goes.
void CVideoDraw::RemoveAll() {
  std::lock_guard<std::mutex> g(drawLock_);
  for (int i = 0; i < count_; ++i) {
    delete renders_[i];
    renders_[i] = nullptr;
  }
  count_ = 0;
}

// Uses windowLock_ rather than drawLock_; an unattached widget is ignored.
void CVideoDraw::SetWindowRect(QWidget* window, const RenderRect* rect, uint32_t anchors) {
  std::lock_guard<std::mutex> g(windowLock_);
  for (int i = 0; i < count_; ++i)
    if (renders_[i]->Widget() == window) {
      renders_[i]->SetTargetRect(rect, anchors);
      return;
    }
}

// Draws into each attached renderer in turn and returns true even when there is none; mode_ only
// records the last mode.
bool CVideoDraw::DrawPicture(const VideoPicture& picture, int32_t mode) {
  mode_ = mode;
  std::lock_guard<std::mutex> g(drawLock_);
  for (int i = 0; i < count_; ++i) renders_[i]->DrawPicture(picture, mode);
  return true;
}

int CVideoDraw::RendererCount() {
  std::lock_guard<std::mutex> g(drawLock_);
  return count_;
}

// The returned renderer lives only until RemoveAll.
CVideoRenderBase* CVideoDraw::RendererOf(QWidget* window) {
  std::lock_guard<std::mutex> g(drawLock_);
  for (int i = 0; i < count_; ++i)
    if (renders_[i]->Widget() == window) return renders_[i];
  return nullptr;
}

// ---- CVideoDecDDraw ----

CVideoDecDDraw::CVideoDecDDraw(QWidget* window) : CVideoDraw(window) {}
CVideoDecDDraw::~CVideoDecDDraw() { RemoveAll(); }

// A codec change closes the old engine first, since SetCodec refuses while a codec is set. The
// release count read before decoding shows whether the planes that last_ points into were freed
// during this call.
bool CVideoDecDDraw::DecodeAndDraw(int32_t codec, const uint8_t* data, uint32_t length, int32_t mode) {
  uint32_t releases = decoder_.Releases();
  if (decoder_.Codec() == 0) {
    decoder_.SetCodec(codec);
  } else if (decoder_.Codec() != codec) {
    decoder_.Close();
    decoder_.SetCodec(codec);
  }
  VideoPicture picture;
  bool decoded = decoder_.Decode(data, length, &picture);
  // The last picture lives only as long as the engine or buffer that holds its planes.
  if (decoder_.Releases() != releases) last_ = VideoPicture{};
  // Otherwise a refused frame or a decode error leaves the last picture as it was.
  if (!decoded) return false;
  last_ = picture;
  // A decode that succeeds without a picture still replaces last_ and leaves it invalid until the
  // next picture.
  if (last_.valid) DrawPicture(last_, mode);
  return true;
}

// Copies only the descriptor; the planes stay owned by the decoder and are valid until its next
// release.
bool CVideoDecDDraw::GetLastPicture(VideoPicture* out) {
  if (!last_.valid) return false;
  *out = last_;
  return true;
}

// ---- CVideoDecoder ----

CVideoDecoder::CVideoDecoder() : state_(new CVideoDecoderState) {}

CVideoDecoder::~CVideoDecoder() {
  if (codec_ != 0) Close();
  delete state_;
}

// Only records the codec and clears the state; each engine is made later by its decoder from the
// stream's headers.
bool CVideoDecoder::SetCodec(int32_t codec) {
  if (codec_ != 0) return false;
  codec_ = codec;
  *state_ = CVideoDecoderState{};
  return true;
}

// releases_ grows only when something was actually freed, so the count follows real invalidations.
void CVideoDecoder::DeleteEngine() {
  // The engines are created and deleted only under the media lock.
  std::lock_guard<std::recursive_mutex> g(MediaLock());
  if (state_->h264 || state_->hevc || state_->jpegMade) ++releases_;
  if (state_->h264) H264Dec_Destroy(state_->h264);
  state_->h264 = nullptr;
  if (state_->hevc) IH265D_Delete(state_->hevc);
  state_->hevc = nullptr;
  if (state_->jpegMade) jpeg_destroy_decompress(&state_->jpeg);
  state_->jpegMade = false;
}

// Sizes round up to 16: 1920x1080 gives 120x68 macroblocks for H.264 and 1920x1088 for HEVC.
// codec_ is set only once an engine exists.
bool CVideoDecoder::Open(int32_t codec, int32_t width, int32_t height) {
  if (codec == 0) return false;
  int32_t w16 = width + 15, h16 = height + 15;
  switch (codec) {
    case kVideoCodecH264: {
      H264DecParam& p = state_->h264Param;
      p = H264DecParam{};
      p.widthMbs = static_cast<uint32_t>(w16 / 16);
      p.heightMbs = static_cast<uint32_t>(h16 / 16);
      p.refFrames = 16;
      p.flags = H264DEC_FLAG_DEINTERLACE | H264DEC_FLAG_THREADS;
      // The engine makes a size under its least (2 x 6 macroblocks) a 1920 x 1088 one, 36 such buffers
      // for 16 references: a smaller picture gets the least instead. p keeps the picture's own size, which
      // a later SPS is compared with.
      H264DecParam create = p;
      // e.g. a 16x16 SPS (1x1 macroblocks) creates a 2x6 engine, while h264Param stays 1x1.
      create.widthMbs = std::max(create.widthMbs, kH264LeastWidthMbs);
      create.heightMbs = std::max(create.heightMbs, kH264LeastHeightMbs);
      std::lock_guard<std::recursive_mutex> g(MediaLock());
      state_->h264 = H264Dec_Create(&create);
      if (!state_->h264) return false;
      codec_ = kVideoCodecH264;
      ++enginesMade_;
      return true;
    }
    case kVideoCodecMjpeg: {
      auto& s = *state_;
      // No size is needed here: libjpeg reads it from each frame's header.
      std::memset(&s.jpeg, 0, sizeof(s.jpeg));
      s.jpeg.err = jpeg_std_error(&s.jpegErr.mgr);
      s.jpegErr.mgr.error_exit = JpegErrorExit;
      s.jpegErr.mgr.output_message = JpegNoMessage;
      jpeg_create_decompress(&s.jpeg);
      s.jpegMade = true;
      ++enginesMade_;
      return true;
    }
    case kVideoCodecHevc: {
      IH265D_InitParam& p = state_->hevcParam;
      p = IH265D_InitParam{};
      p.iMaxWidth = w16 & ~15;
      p.iMaxHeight = h16 & ~15;
      // Refs from the last SPS clamped to 4..15; 0, before any SPS, gives 4.
      p.iMaxRefNum = std::clamp(state_->hevcRefs, 4, 15);
      p.eThreadType = IH265D_MULTI_THREAD;
      p.eOutputOrder = IH265D_DISPLAY_ORDER;
      p.MallocFxn = HevcMalloc;
      p.FreeFxn = HevcFree;
      p.MessageFxn = HevcMessage;
      std::lock_guard<std::recursive_mutex> g(MediaLock());
      // Taken under MediaLock, so no two engines get the same channel number.
      p.iChannel = g_hevcChannels++;
      if (IH265D_Create(&state_->hevc, &p) != 0) {
        state_->hevc = nullptr;
        return false;
      }
      codec_ = kVideoCodecHevc;
      ++enginesMade_;
      return true;
    }
    default:
      // Codec 10 and unknown codecs have no engine here.
      return false;
  }
}

// Frees the engine and the decode buffer, counting each as a release, and returns to no codec so
// that SetCodec can take a new one.
void CVideoDecoder::Close() {
  DeleteEngine();
  if (decodeBuffer_.capacity()) ++releases_;
  decodeBuffer_.clear();
  decodeBuffer_.shrink_to_fit();
  *state_ = CVideoDecoderState{};
  codec_ = 0;
}

// valid is cleared first, so a failed call or one without a picture never leaves a stale picture
// marked valid.
bool CVideoDecoder::Decode(const uint8_t* data, uint32_t length, VideoPicture* picture) {
  picture->valid = 0;
  if (!data && length) return false;
  switch (codec_) {
    case kVideoCodecH264:
      return DecodeH264(data, length, picture);
    case kVideoCodecMjpeg:
      return DecodeMjpeg(data, length, picture);
    case kVideoCodecHevc:
      return DecodeHevc(data, length, picture);
    default:
      return false;
  }
}

// Only packets that start with the four-byte start code are taken. An SPS (NAL type 7) rebuilds
// the engine when its macroblock size differs or no engine exists; any other data before an engine
// is refused.
bool CVideoDecoder::DecodeH264(const uint8_t* data, uint32_t length, VideoPicture* picture) {
  if (length < 5 || std::memcmp(data, kStartCode, 4) != 0) return false;
  picture->format = kPictureI420;
  auto& s = *state_;
  if ((data[4] & 0x1F) == 7) {
    int32_t w = 0, h = 0;
    if (H264SpsPictureSize(data, length, &w, &h)) {
      if (!s.h264 || static_cast<uint32_t>((w + 15) / 16) != s.h264Param.widthMbs ||
          static_cast<uint32_t>((h + 15) / 16) != s.h264Param.heightMbs) {
        DeleteEngine();
        // e.g. 1920x1080 is passed as 1920x1088, which Open maps to 120x68 macroblocks, the same
        // figure the comparison above computes from 1080.
        if (!Open(kVideoCodecH264, (w + 15) & ~15, (h + 15) & ~15)) {
          // A failed Open clears the parameters, so the next SPS tries again.
          s.h264Param = H264DecParam{};
          return false;
        }
      }
    }
  }
  if (!s.h264) return false;
  H264DecFrame frame{};
  int rc = H264Dec_Decode(s.h264, data, length, 0, 0, &frame, length == 0 ? 1 : 0);
  // Drains every picture the engine has ready; each overwrites picture, so the last one ready is
  // the one returned.
  for (;;) {
    if (rc == H264DEC_NEED_INPUT || rc == H264DEC_NO_MORE) return true;
    if (rc != H264DEC_PICTURE) return false;
    // A frame without chroma planes ends the call as a success with no picture.
    if (!frame.u || !frame.v) return true;
    // Left and top crops are made even so the half-size chroma offsets line up: cropLeft 3 becomes
    // 2 and moves the chroma planes by 1. A negative right or bottom crop counts as 0.
    int32_t cl = std::clamp(frame.cropLeft & ~1, 0, frame.width);
    int32_t ct = std::clamp(frame.cropTop & ~1, 0, frame.height);
    int32_t w = frame.width - cl - std::max(frame.cropRight, 0);
    int32_t h = frame.height - ct - std::max(frame.cropBottom, 0);
    if (w > 0 && h > 0) {
      picture->y = frame.y + static_cast<ptrdiff_t>(ct) * frame.lumaStride + cl;
      picture->u = frame.u + static_cast<ptrdiff_t>(ct / 2) * frame.chromaStride + cl / 2;
      picture->v = frame.v + static_cast<ptrdiff_t>(ct / 2) * frame.chromaStride + cl / 2;
      picture->width = w;
      picture->height = h;
      picture->lumaStride = frame.lumaStride;
      picture->chromaStride = frame.chromaStride;
      picture->valid = 1;
    }
    rc = H264Dec_Decode(s.h264, nullptr, 0, 0, 0, &frame, 0);
  }
}

// The NAL type is bits 1-6 of the byte after the start code; types below 32 are picture slices.
bool CVideoDecoder::DecodeHevc(const uint8_t* data, uint32_t length, VideoPicture* picture) {
  if (length < 6 || std::memcmp(data, kStartCode, 4) != 0) return false;
  // A packet that starts with parameter sets (or other non-picture units) is fed unit by unit.
  if (((data[4] >> 1) & 0x3F) < 32) return DecodeHevcNal(data, length, picture);
  // Each non-picture unit is cut at the next four-byte start code and fed alone, so a VPS or SPS
  // can rebuild the engine before the slice; the first picture unit gets the whole rest of the
  // packet.
  uint32_t at = 0;
  while (at < length) {
    const uint8_t* piece = data + at;
    uint32_t rest = length - at;
    // A piece too short for a header counts as type 63 and is fed as a non-picture unit.
    uint32_t type = rest > 4 ? (piece[4] >> 1) & 0x3F : 63;
    if (type < 32) return DecodeHevcNal(piece, rest, picture);
    const uint8_t* next = rest > 4 ? FindBytePattern(rest - 4, piece + 4, kStartCode, 4) : nullptr;
    uint32_t pieceLen = next ? static_cast<uint32_t>(next - piece) : rest;
    DecodeHevcNal(piece, pieceLen, picture);  // a parameter set before any decoder is kept, not refused
    at += pieceLen;
  }
  // A packet holding only non-picture units succeeds with no picture.
  return true;
}

// A VPS is only stored. An SPS rebuilds the engine when the 16-aligned size changes or it needs
// more references than the engine has; the stored VPS is then fed ahead of the SPS itself.
bool CVideoDecoder::DecodeHevcNal(const uint8_t* data, uint32_t length, VideoPicture* picture) {
  auto& s = *state_;
  if (length < 6) return false;
  uint32_t t = (data[4] >> 1) & 0x3F;
  if (t == 32) s.vps.assign(data, data + length);
  if (t == 33) {
    int32_t w = 0, h = 0, refs = 0;
    if (HevcSpsPictureSize(length, data, &w, &h, &refs)) {
      int32_t refsNeeded = std::clamp(refs, 4, 15);
      // e.g. an SPS for 1920x1080 needing 5 references fits an engine of 1920x1088 with 5 or more;
      // needing fewer never rebuilds.
      if (!s.hevc || ((w + 15) & ~15) != s.hevcParam.iMaxWidth ||
          ((h + 15) & ~15) != s.hevcParam.iMaxHeight || refsNeeded > s.hevcParam.iMaxRefNum) {
        DeleteEngine();
        s.hevcRefs = refsNeeded;
        if (!Open(kVideoCodecHevc, w, h)) {
          s.hevcParam = IH265D_InitParam{};
          return false;
        }
      }
      if (!s.vps.empty() && s.hevc) {
        IH265D_InArgs in{s.vps.data(), static_cast<uint32_t>(s.vps.size()), 0, IH265D_DECODE};
        IH265D_OutArgs out{};
        IH265D_Decode(s.hevc, &in, &out);
        s.vps.clear();
      }
    }
  }
  if (!s.hevc) return false;
  IH265D_InArgs in{data, length, 0, IH265D_DECODE};
  IH265D_OutArgs out{};
  int32_t rc = IH265D_Decode(s.hevc, &in, &out);
  if (rc == 0 && out.pPlaneY && out.pPlaneU && out.pPlaneV && out.iPicWidth > 0 && out.iPicHeight > 0) {
    picture->y = out.pPlaneY;
    picture->u = out.pPlaneU;
    picture->v = out.pPlaneV;
    picture->width = out.iPicWidth;
    picture->height = out.iPicHeight;
    picture->lumaStride = out.iLumaStride;
    picture->chromaStride = out.iChromaStride;
    picture->valid = 1;
  } else {
    picture->valid = 0;
  }
  picture->format = kPictureI420;
  // Positive codes count as success; only negative ones fail the call.
  return rc >= 0;
}

// Only whole JPEG images (SOI first, EOI last) are taken. A new SOF size empties the buffer and
// rebuilds the decompressor.
bool CVideoDecoder::DecodeMjpeg(const uint8_t* data, uint32_t length, VideoPicture* picture) {
  if (length < 4 || data[0] != 0xFF || data[1] != 0xD8 || data[length - 2] != 0xFF ||
      data[length - 1] != 0xD9)
    return false;
  auto& s = *state_;
  int32_t w = 0, h = 0;
  JpegGetSofSize(data, length, &w, &h);
  if (!s.jpegMade || w != s.jpegWidth || h != s.jpegHeight) {
    decodeBuffer_.clear();
    DeleteEngine();
    Open(kVideoCodecMjpeg, w, h);
    s.jpegWidth = w;
    s.jpegHeight = h;
  }
  jpeg_decompress_struct* cinfo = &s.jpeg;
  // Everything that longjmp may skip is plain data.
  if (setjmp(s.jpegErr.jump)) {
    jpeg_abort_decompress(cinfo);
    return false;
  }
  jpeg_mem_src(cinfo, data, length);
  if (jpeg_read_header(cinfo, TRUE) != JPEG_HEADER_OK) {
    jpeg_abort_decompress(cinfo);
    return false;
  }
  if (cinfo->image_width > static_cast<JDIMENSION>(kMaxSide) ||
      cinfo->image_height > static_cast<JDIMENSION>(kMaxSide)) {
    jpeg_abort_decompress(cinfo);
    return false;
  }
  jpeg_start_decompress(cinfo);
  // An image that does not decode to RGB is aborted and reported as a success with no picture.
  if (cinfo->out_color_space != JCS_RGB) {
    jpeg_abort_decompress(cinfo);
    return true;
  }
  int comps = cinfo->output_components;
  // 4 components give RGB32 and 3 give RGB24; any other count is labelled RGB565.
  int32_t format = comps == 4 ? kPictureRgb32 : comps == 3 ? kPictureRgb24 : kPictureRgb565;
  size_t rowBytes = static_cast<size_t>(cinfo->output_width) * comps;
  size_t bytes = rowBytes * cinfo->output_height;
  if (bytes > decodeBuffer_.capacity()) ++releases_;  // the buffer moves
  decodeBuffer_.resize(bytes);
  // Each row is read straight into the buffer at the offset of output_scanline.
  while (cinfo->output_scanline < cinfo->output_height) {
    JSAMPROW row = decodeBuffer_.data() + rowBytes * cinfo->output_scanline;
    jpeg_read_scanlines(cinfo, &row, 1);
  }
  jpeg_finish_decompress(cinfo);
  picture->format = format;
  picture->y = decodeBuffer_.data();
  picture->u = picture->v = nullptr;
  picture->width = static_cast<int32_t>(cinfo->output_width);
  picture->height = static_cast<int32_t>(cinfo->output_height);
  picture->lumaStride = static_cast<int32_t>(rowBytes);
  picture->chromaStride = 0;
  picture->valid = 1;
  return true;
}

// ---- parsers ----

const uint8_t* FindBytePattern(uint32_t length, const uint8_t* data, const uint8_t* pattern,
                               uint32_t patternLength) {
  // Returns the first match or null; note that length comes before data.
  if (!data || !pattern || patternLength == 0 || length < patternLength) return nullptr;
  for (uint32_t i = 0; i + patternLength <= length; ++i)
    if (data[i] == pattern[0] && std::memcmp(data + i, pattern, patternLength) == 0) return data + i;
  return nullptr;
}


// nal starts with a four-byte start code, and the SPS is parsed only up to the next one. withCrop
// picks the display size over the coded size. More than 1024 width macroblocks or height map units
// is refused.
bool H264SpsPictureSize(const uint8_t* nal, uint32_t length, int32_t* width, int32_t* height, bool withCrop) {
  if (!nal || length < 9 || (nal[4] & 0x1F) != 7) return false;
  bits::H264SpsSummary s;
  if (!bits::ReadH264Sps(nal + 4, NalExtent(nal + 4, length - 4), &s) || s.widthMbs > 1024 ||
      s.heightMapUnits > 1024)
    return false;
  *width = static_cast<int32_t>(withCrop ? s.width : s.codedWidth);
  *height = static_cast<int32_t>(withCrop ? s.height : s.codedHeight);
  return true;
}

bool HevcSpsPictureSize(uint32_t length, const uint8_t* nal, int32_t* width, int32_t* height,
                        int32_t* maxDecPics) {
  // 0x42 is NAL type 33 (SPS) shifted into bits 1-6: 33 << 1 = 0x42.
  if (!nal || length < 7 || (nal[4] & 0x7E) != 0x42) return false;
  bits::HevcSpsSummary s;
  if (!bits::ReadHevcSps(nal + 4, NalExtent(nal + 4, length - 4), &s) ||
      s.codedWidth > static_cast<uint32_t>(kMaxSide) || s.codedHeight > static_cast<uint32_t>(kMaxSide))
    return false;
  *width = static_cast<int32_t>(s.codedWidth);
  *height = static_cast<int32_t>(s.codedHeight);
  // A buffering depth above 16 is reported as 0, which the caller clamps up to 4.
  if (maxDecPics) *maxDecPics = s.maxDecPicBuffering <= 16 ? static_cast<int32_t>(s.maxDecPicBuffering) : 0;
  return true;
}

// Walks the marker segments after SOI and skips fill bytes, up to the first SOF0, SOF1 or SOF2,
// whose header holds height then width, big-endian. It leaves 0x0 when no SOF is found or a
// segment length is under 2.
void JpegGetSofSize(const uint8_t* data, uint32_t length, int32_t* width, int32_t* height) {
  *width = 0;
  *height = 0;
  if (!data || length < 4 || data[0] != 0xFF || data[1] != 0xD8) return;
  uint32_t at = 2;
  while (at + 4 <= length && data[at] == 0xFF) {
    uint8_t marker = data[at + 1];
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    uint32_t segment = uint32_t{data[at + 2]} << 8 | data[at + 3];
    if ((marker == 0xC0 || marker == 0xC1 || marker == 0xC2) && at + 9 <= length) {
      *height = data[at + 5] << 8 | data[at + 6];
      *width = data[at + 7] << 8 | data[at + 8];
      return;
    }
    if (segment < 2) return;
    // The segment length counts its own two bytes, so a length of 17 at offset 2 moves the scan to
    // 21.
    at += 2 + segment;
  }
}

// Writes Y, then U, then V with no row padding: width*height + 2*cw*ch bytes, e.g. 641x481 needs
// 308321 + 2*77361.
void PackI420(uint8_t* out, int32_t width, int32_t height, const uint8_t* y, int32_t lumaStride,
              const uint8_t* u, const uint8_t* v, int32_t chromaStride) {
  int32_t cw = (width + 1) / 2, ch = (height + 1) / 2;
  for (int32_t r = 0; r < height; ++r)
    std::memcpy(out + static_cast<size_t>(r) * width, y + static_cast<ptrdiff_t>(r) * lumaStride, width);
  out += static_cast<size_t>(width) * height;
  for (int32_t r = 0; r < ch; ++r)
    std::memcpy(out + static_cast<size_t>(r) * cw, u + static_cast<ptrdiff_t>(r) * chromaStride, cw);
  out += static_cast<size_t>(cw) * ch;
  for (int32_t r = 0; r < ch; ++r)
    std::memcpy(out + static_cast<size_t>(r) * cw, v + static_cast<ptrdiff_t>(r) * chromaStride, cw);
}

// Planes must be tightly packed (luma stride width, chroma stride cw). An odd width is encoded one
// column narrower while rows still step by the full width: 641 is written as 640.
bool JpegSaveI420(FILE* file, const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t width,
                  int32_t height, int32_t quality) {
  int32_t w = width & ~1;
  if (!file || !y || !u || !v || w <= 0 || height <= 0 || w > 65500 || height > 65500) return false;
  int32_t cw = (width + 1) / 2, ch = (height + 1) / 2;
  jpeg_compress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = JpegErrorExit;
  err.mgr.output_message = JpegNoMessage;
  jpeg_create_compress(&cinfo);
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_stdio_dest(&cinfo, file);
  cinfo.image_width = static_cast<JDIMENSION>(w);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_YCbCr;
  jpeg_set_defaults(&cinfo);
  jpeg_set_colorspace(&cinfo, JCS_YCbCr);
  cinfo.raw_data_in = TRUE;
  // 2x2 luma sampling against 1x1 chroma is 4:2:0, matching I420.
  cinfo.comp_info[0].h_samp_factor = 2;
  cinfo.comp_info[0].v_samp_factor = 2;
  cinfo.comp_info[1].h_samp_factor = cinfo.comp_info[1].v_samp_factor = 1;
  cinfo.comp_info[2].h_samp_factor = cinfo.comp_info[2].v_samp_factor = 1;
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  // Bands of 16 luma and 8 chroma rows; rows past the bottom repeat the last one.
  JSAMPROW yRows[16], uRows[8], vRows[8];
  JSAMPARRAY planes[3] = {yRows, uRows, vRows};
  // With height 481, the last band starts at row 480, and its other 15 luma rows all point at row
  // 480.
  for (int32_t top = 0; top < height; top += 16) {
    for (int i = 0; i < 16; ++i)
      yRows[i] = const_cast<uint8_t*>(y) + static_cast<size_t>(std::min(top + i, height - 1)) * width;
    for (int i = 0; i < 8; ++i) {
      size_t row = static_cast<size_t>(std::min(top / 2 + i, ch - 1)) * cw;
      uRows[i] = const_cast<uint8_t*>(u) + row;
      vRows[i] = const_cast<uint8_t*>(v) + row;
    }
    jpeg_write_raw_data(&cinfo, planes, 16);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // Success also needs the stdio stream flushed without error.
  return fflush(file) == 0 && !ferror(file);
}
