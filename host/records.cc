#include "host/records.h"

#include <cstring>

namespace pelorix::host {

PelorixInitParam InitRecord(const Geometry& geometry, const char* configPath,
                            mova_algo_mem_allocator_t* allocator) {
    PelorixInitParam record;
    std::memset(&record, 0, sizeof(record));
    record.configPath = configPath;
    const FrameShape& in = geometry.input;
    const FrameShape& out = geometry.output;
    record.inWidth = in.width;
    record.inHeight = in.height;
    record.outWidth = out.width;
    record.outHeight = out.height;
    record.inStride = in.stride;
    record.inSliceHeight = in.sliceHeight;
    record.outStride = out.stride;
    record.outSliceHeight = out.sliceHeight;
    record.colorFormat = geometry.colorFormat;
    record.allocator = allocator;
    return record;
}

PelorixProcessParam FrameRecord(ibuf* input, ibuf* output, uint64_t index) {
    PelorixProcessParam record;
    std::memset(&record, 0, sizeof(record));
    record.frameIndex = index;
    record.timeStamp = index * 33333333ull;
    record.inputIbuf = input;
    record.outputIbuf = output;
    record.ISO = 800;
    record.exposure = 10000;
    record.luxIndex = 410.0f;
    record.BLC = 64;
    record.escapeMode = 0;
    return record;
}

}  // namespace pelorix::host
