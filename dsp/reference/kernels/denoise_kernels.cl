/*
 * The reference denoiser's stages as kernels, one work item per block (or
 * per motion block). The build puts denoise_fixed.h in front of this file,
 * so the kernels run the very functions the pool path runs.
 */

__kernel void dn_input_luma_k(__global const ushort* in, __global const ushort* fwd, __global const int* prm,
                              __global ushort* lumCur) {
    const int bx = get_global_id(0);
    const int by = get_global_id(1);
    if (bx < prm[DN_P_BW] && by < prm[DN_P_BH]) {
        lumCur[by * prm[DN_P_BW] + bx] = dn_input_luma(in, fwd, prm, bx, by);
    }
}

__kernel void dn_motion_k(__global const ushort* lumCur, __global const ushort* lumPrev, __global const int* prm,
                          __global int* mv, __global int* sad) {
    const int mbx = get_global_id(0);
    const int mby = get_global_id(1);
    if (mbx < prm[DN_P_MBW] && mby < prm[DN_P_MBH]) {
        dn_motion_search(lumCur, lumPrev, prm, mv, sad, mbx, mby);
    }
}

__kernel void dn_warp_k(__global const ushort* accPrev, __global const uchar* agePrev, __global const int* mv,
                        __global const int* prm, __global ushort* accWarp, __global ushort* lumWarp,
                        __global uchar* ageWarp) {
    const int bx = get_global_id(0);
    const int by = get_global_id(1);
    if (bx < prm[DN_P_BW] && by < prm[DN_P_BH]) {
        dn_warp_block(accPrev, agePrev, mv, prm, accWarp, lumWarp, ageWarp, bx, by);
    }
}

__kernel void dn_temporal_k(__global const ushort* in, __global const ushort* fwd, __global const ushort* lumCur,
                            __global const ushort* lumWarp, __global const int* prm, __global ushort* acc,
                            __global ushort* lumOut, __global uchar* age) {
    const int bx = get_global_id(0);
    const int by = get_global_id(1);
    if (bx < prm[DN_P_BW] && by < prm[DN_P_BH]) {
        dn_temporal_block(in, fwd, lumCur, lumWarp, prm, acc, lumOut, age, bx, by);
    }
}

__kernel void dn_spatial_k(__global const ushort* acc, __global const ushort* lum, __global const uchar* age,
                           __global const ushort* inv, __global const uint* recip, __global const int* prm,
                           __global ushort* out) {
    const int bx = get_global_id(0);
    const int by = get_global_id(1);
    if (bx < prm[DN_P_BW] && by < prm[DN_P_BH]) {
        dn_spatial_block(acc, lum, age, inv, recip, prm, out, bx, by);
    }
}
