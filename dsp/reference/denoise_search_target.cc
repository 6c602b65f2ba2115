// Built with the vector layer's target flags (see CMakeLists.txt): the
// search's SADs and its sub-block cubic are loops over a motion block's
// lumas, which the compiler vectorises for the target it is told of. The
// integers are those of the shared definition, so the bits are the same.

#include "denoise_search_target.h"

#include "denoise_fixed.h"

namespace pelorix::reference {

void MotionSearchRowTarget(const SearchPlanes& p, int mby) {
    for (int x = 0; x < p.prm[DN_P_MBW]; ++x) {
        dn_motion_search(p.lumCur, p.lum, p.agePrev, p.coarse, p.mvPrev, p.prm, p.mv, p.lost, x, mby);
    }
}

}  // namespace pelorix::reference
