// core_checks <check>: runs one check of the core and exits with 0 when it passes.
#include <cstdio>
#include <cstring>

#include "checks.hpp"

// Runs the one check named by the only argument, prints its failure count, and exits with 0 when
// nothing failed, 1 when something did, and 2 for any other argument list.
int main(int argc, char** argv) {
    struct Check {
        const char* name;
        int (*run)();
    };
    // The usage text below lists these names by hand, so adding a check means adding its name
    // there too.
    const Check all[] = {{"fft", checks::fft_matches_eigen},
                         {"blocking", checks::products_independent_of_caches},
                         {"bounds-cache", checks::bounds_cache_matches},
                         {"spectra-cache", checks::spectra_cache_keys},
                         {"fir", checks::fir_sums_match},
                         {"integrating-cv", checks::integrating_cv_named},
                         {"parallel", checks::parallel_loops},
                         {"first-cv-step", checks::first_cv_step},
                         {"cv-budget", checks::cv_budget},
                         {"recorded-loop", checks::recorded_loop},
                         {"cholesky-in-place", checks::cholesky_in_place},
                         {"packed-product", checks::packed_product_match},
                         {"background-release", checks::background_release},
                         {"partial-pivot-lu", checks::partial_pivot_lu}};
    // Names match only exactly, case included, since strcmp compares the whole strings.
    if (argc == 2)
        for (const Check& check : all)
            if (std::strcmp(argv[1], check.name) == 0) {
                // Each check returns how many of its expectations failed.
                const int failures = check.run();
                std::printf("%s: %d failures\n", check.name, failures);
                return failures == 0 ? 0 : 1;
            }
    // Reached with no argument, more than one, or a name that no entry matches.
    std::fprintf(stderr,
                 "usage: core_checks fft|blocking|bounds-cache|spectra-cache|fir|integrating-cv|parallel|first-cv-step|"
                 "cv-budget|recorded-loop|cholesky-in-place|packed-product|background-release|partial-pivot-lu\n");
    return 2;
}
