# examples/ holds exactly the sample images that make_samples writes, byte for byte.
# To renew it: make_samples examples
file(GLOB committed RELATIVE ${EXAMPLES} ${EXAMPLES}/*.img)
file(GLOB generated RELATIVE ${SAMPLES} ${SAMPLES}/*.img)
if(NOT committed STREQUAL generated)
  message(FATAL_ERROR "examples/ has ${committed}, the samples are ${generated}")
endif()
foreach(name IN LISTS generated)
  file(SHA256 ${EXAMPLES}/${name} have)
  file(SHA256 ${SAMPLES}/${name} want)
  if(NOT have STREQUAL want)
    message(FATAL_ERROR "examples/${name} differs from the sample; renew it with make_samples")
  endif()
endforeach()
