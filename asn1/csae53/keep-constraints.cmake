# Mends three gaps in the constraint checks asn1c 0.9.28 generates, so that a check after decode
# and before encode refuses every value outside the modules' constraints:
#  1. A derived type's descriptor is completed on first use by copying every method of its base
#     type, check_constraints included: from then on its own constraint (e.g. Heading 0..28800)
#     is never checked again. Drop that copy wherever the type has a check of its own.
#  2. SEQUENCE OF types check their members only; route them through the SIZE check of
#     seq_of_size.c.
#  3. An extensible SIZE (BIT STRING SIZE(9, ...)) is checked as if fixed; values with a size
#     outside the root are valid.
# Usage: cmake -DDIR=<generated dir> -P keep-constraints.cmake
file(GLOB files ${DIR}/*.c)
foreach(f IN LISTS files)
  file(READ ${f} text)
  set(patched "${text}")
  if(NOT patched MATCHES "return td->check_constraints\\(td, sptr, ctfailcb, app_key\\);")
    string(REGEX REPLACE "\n\ttd->check_constraints = asn_DEF_[A-Za-z0-9_]+\\.check_constraints;" ""
      patched "${patched}")
  endif()
  string(REPLACE "\tSEQUENCE_OF_constraint,\n" "\tcsae53_SEQUENCE_OF_constraint,\n" patched "${patched}")
  if(patched MATCHES "APC_CONSTRAINED \\| APC_EXTENSIBLE,[ 0-9,]+}\t/\\* \\(SIZE\\(")
    string(REGEX REPLACE "\n\tif\\(\\(size == [0-9]+\\)\\) {" "\n\tif(1) {\t/* extensible SIZE */" patched "${patched}")
  endif()
  if(NOT patched STREQUAL text)
    file(WRITE ${f} "${patched}")
  endif()
endforeach()
