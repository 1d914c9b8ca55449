# Builds ui/dist with `npm run build` when the page's npm dependencies are installed;
# without them an existing ui/dist is used as it is.

# The Node.js that scripts/setup brings in for a system node too old for Vite.
set(tools_node ${UI_DIR}/../.tools/node/node_modules/.bin)
if(EXISTS ${tools_node}/node)
  set(ENV{PATH} "${tools_node}:$ENV{PATH}")
endif()

if(EXISTS ${UI_DIR}/node_modules)
  execute_process(COMMAND npm run build --silent WORKING_DIRECTORY ${UI_DIR} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "npm run build failed in ${UI_DIR}")
  endif()
elseif(EXISTS ${UI_DIR}/dist/index.html)
  message(WARNING "ui/node_modules is missing (run scripts/setup); using the existing ui/dist")
else()
  message(FATAL_ERROR "ui/node_modules and ui/dist are missing: run scripts/setup first")
endif()
file(TOUCH ${STAMP})
