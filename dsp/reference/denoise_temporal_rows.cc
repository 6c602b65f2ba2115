#include "denoise_temporal_rows.h"

#include "denoise_cpu.h"
#include "denoise_temporal_rows_inl.h"

namespace pelorix::reference {

namespace {

struct BlendWholeRow {
    PELORIX_DN_INLINE void operator()(const MovePlanes& p, const temporal_rows::Ring& r, int y) const {
        temporal_rows::BlendRow(p, r, y, 0, p.prm[DN_P_BW]);
    }
};

}  // namespace

PELORIX_DN_CLONES void MoveAndBlendRows(const MovePlanes& planes, int begin, int end, uint32_t* scratch) {
    temporal_rows::MoveAndBlendBand(planes, begin, end, scratch, BlendWholeRow{});
}

}  // namespace pelorix::reference
