# Sourced by the bench scripts: sample_patch WORK MIB MKPATCH UPDATER builds
# WORK/upd@te with mkpatch from boot images of 3 and 4 MB and a payload of
# MIB MiB of random data (xz preset 0, a thread per core: random data does
# not compress, and the benches time what comes after).
sample_patch() {
    local work=$1 mib=$2 mkpatch=$3 updater=$4
    mkdir -p "$work/images" "$work/rootfs"
    printf 'unique="orvanas_x86_64_gxm4"\nmajorversion="7"\nminorversion="2"\nbuildphase="3"\nproductversion="7.2.1"\nbuildnumber="64571"\n' \
        >"$work/VERSION.in"
    head -c 3000000 /dev/urandom >"$work/images/zImage"
    head -c 4000000 /dev/urandom >"$work/images/rd.gz"
    echo grub >"$work/images/grub_cksum.orva"
    head -c "$((mib << 20))" /dev/urandom >"$work/rootfs/data"
    "$mkpatch" --version-file "$work/VERSION.in" --images "$work/images" --payload "$work/rootfs" \
        --updater "$updater" --xz-level 0 --xz-threads 0 --out "$work/upd@te" >/dev/null
}
