# Sourced by the demo scripts: demo_build TARGET... installs what is
# missing and builds the targets in build/demo (RelWithDebInfo), each step
# with its log in build/demo; on a failure it shows the log's end and exits.
demo_build() {
    mkdir -p build/demo
    echo "installing what is missing (log: build/demo/install-deps.log) ..."
    if ! bash scripts/install-deps.sh >build/demo/install-deps.log 2>&1; then
        tail -n 20 build/demo/install-deps.log >&2
        exit 1
    fi
    echo "building (log: build/demo/build.log) ..."
    if ! { cmake -S . -B build/demo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATER_TESTS=OFF &&
           cmake --build build/demo -j"$(nproc)" --target "$@"; } >build/demo/build.log 2>&1; then
        tail -n 30 build/demo/build.log >&2
        exit 1
    fi
}
