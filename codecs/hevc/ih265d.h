// HEVC decoder: create, feed Annex-B bytes, get pictures, delete.
#pragma once

#include <cstdint>

// An opaque handle. Callers keep it as void* and hand it back to IH265D_Decode and IH265D_Delete.
typedef void* IH265D_HANDLE;

// Both memory callbacks take a channel number as their first argument, like the iChannel fields of
// IH265D_InitParam and IH265D_OutArgs.
typedef void* (*IH265D_MallocFxn)(int32_t iChannel, uint32_t uiSize);
typedef void (*IH265D_FreeFxn)(int32_t iChannel, void* pMem);
// A printf-style callback: a level, then a format string with variable arguments.
typedef void (*IH265D_MessageFxn)(int32_t iChannel, int32_t iLevel, const char* pszFormat, ...);

// The enums give plain values. The structs below hold int32_t fields with matching names
// (eThreadType, eOutputOrder, DecodeMode, DecodeStatus) rather than the enum types.
enum IH265D_THREAD_TYPE { IH265D_SINGLE_THREAD = 0, IH265D_MULTI_THREAD = 1 };
enum IH265D_OUTPUT_ORDER { IH265D_DECODE_ORDER = 0, IH265D_DISPLAY_ORDER = 1 };
// IH265D_DECODE_END drains, one picture per call: the held units that a start
// code closes, then the last held unit, then the pictures still held back.
enum IH265D_DECODE_MODE { IH265D_DECODE = 0, IH265D_DECODE_END = 1 };

// These per-call statuses are carried in IH265D_OutArgs::DecodeStatus. They are separate from the
// int32_t result codes returned by the functions.
enum IH265D_DECODE_STATUS {
  IH265D_GETDISPLAY = 0,    // a picture is returned
  IH265D_NEED_MORE_BITS = 1,  // all input taken, no picture due
  IH265D_NO_PICTURE = 2,    // draining found no picture left
  IH265D_ERR = 3,           // the call ended with an error
};

struct IH265D_InitParam {
  int32_t iChannel;
  int32_t iMaxWidth;
  int32_t iMaxHeight;
  int32_t iMaxRefNum;
  int32_t eThreadType;
  int32_t eOutputOrder;
  int32_t iReserved;
  IH265D_MallocFxn MallocFxn;
  IH265D_FreeFxn FreeFxn;
  IH265D_MessageFxn MessageFxn;
};

// Describes one call's input: a byte run with its length, a timestamp, and the DecodeMode value.
struct IH265D_InArgs {
  const uint8_t* pStream;
  uint32_t iStreamLen;
  int64_t llTimeStamp;
  int32_t DecodeMode;
};

// Describes one call's output. The plane pointers and strides describe the returned picture, and
// aiCuCount holds 18 counters.
struct IH265D_OutArgs {
  int32_t iChannel;
  uint32_t iBytesTaken;
  int64_t llTimeStamp;
  int32_t ePicType;  // 0 I, 1 P, 2 B
  int32_t DecodeStatus;
  int32_t iPicWidth;
  int32_t iPicHeight;
  int32_t iLumaStride;
  int32_t iChromaStride;
  uint8_t* pPlaneY;
  uint8_t* pPlaneU;
  uint8_t* pPlaneV;
  int32_t iPicBytes;
  int32_t iReserved14;
  int32_t iUserDataLen;
  uint8_t* pUserData;
  int32_t iReserved17;
  int32_t iAspectRatioIdc;
  int32_t iSarWidth;
  int32_t iSarHeight;
  int32_t iNumUnitsInTick;
  int32_t iTimeScale;
  int32_t aiCuCount[18];
  int32_t iErrorFlag;
};

// Results (32-bit codes).
constexpr int32_t IH265D_OK = 0;
// IH265D_OK and IH265D_NEED_MORE are non-negative. IH265D_FAIL and every hex code below are
// negative once cast, because each hex value is above 0x7FFFFFFF. A test for less than zero
// therefore separates errors from the other two results.
constexpr int32_t IH265D_NEED_MORE = 1;
constexpr int32_t IH265D_FAIL = -1;
// Converting these unsigned values to int32_t wraps them modulo 2^32. That conversion is defined
// from C++20 and implementation-defined before it.
constexpr int32_t IH265D_ERR_ARG = static_cast<int32_t>(0xF0401000);
constexpr int32_t IH265D_ERR_HANDLE = static_cast<int32_t>(0xF0401001);
constexpr int32_t IH265D_ERR_MALLOC = static_cast<int32_t>(0xF0402000);
constexpr int32_t IH265D_ERR_WIDTH = static_cast<int32_t>(0xF0402001);
constexpr int32_t IH265D_ERR_HEIGHT = static_cast<int32_t>(0xF0402002);
constexpr int32_t IH265D_ERR_REFNUM = static_cast<int32_t>(0xF0402003);
constexpr int32_t IH265D_ERR_THREADTYPE = static_cast<int32_t>(0xF0402004);
constexpr int32_t IH265D_ERR_MALLOCFXN = static_cast<int32_t>(0xF0402005);
constexpr int32_t IH265D_ERR_FREEFXN = static_cast<int32_t>(0xF0402006);
constexpr int32_t IH265D_ERR_MESSAGEFXN = static_cast<int32_t>(0xF0402007);
constexpr int32_t IH265D_ERR_STREAM_NULL = static_cast<int32_t>(0xF0402008);
constexpr int32_t IH265D_ERR_THREADPOOL = static_cast<int32_t>(0xE0404008);
constexpr int32_t IH265D_ERR_NAL = static_cast<int32_t>(0xF0404001);
constexpr int32_t IH265D_ERR_VPS = static_cast<int32_t>(0xF0404002);
constexpr int32_t IH265D_ERR_SPS = static_cast<int32_t>(0xF0404003);
constexpr int32_t IH265D_ERR_PPS = static_cast<int32_t>(0xF0404004);
constexpr int32_t IH265D_ERR_SLICEHEADER = static_cast<int32_t>(0xF0404005);
constexpr int32_t IH265D_ERR_SLICEDATA = static_cast<int32_t>(0xF0404006);

// All three calls return an int32_t result code from the list above. The picture and the
// DecodeStatus come back through IH265D_OutArgs.
int32_t IH265D_Create(IH265D_HANDLE* phDecoder, IH265D_InitParam* pstInitParam);
int32_t IH265D_Decode(IH265D_HANDLE hDecoder, const IH265D_InArgs* pstInArgs, IH265D_OutArgs* pstOutArgs);
int32_t IH265D_Delete(IH265D_HANDLE hDecoder);
