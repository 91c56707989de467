# Layering rules that the declared dependencies alone cannot say, read by
# check_includes.cmake. For each <name> in QM_LAYER_RULES: a file of a package
# whose folder matches QM_LAYER_FROM_<name> never includes a header from a
# folder matching QM_LAYER_TO_<name>, even when its target links that package;
# the check names QM_LAYER_WHY_<name>.
set(QM_LAYER_RULES client_engine)

# The cloud and helper clients serve the advice engines through the interfaces
# of pkg/draftalgo/lookups.h: an engine's header in a client turns the layers
# round. (grading is left out: its GradeSample record is the ratings client's
# answer.)
set(QM_LAYER_FROM_client_engine [=[^services/daemon/internal/[a-z]+client$]=])
set(QM_LAYER_TO_client_engine
    [=[^(services/daemon/internal/(mulligan|handstate|draftstate)|pkg/draftalgo/(rank|pickquality|prediction|recommend))$]=])
set(QM_LAYER_WHY_client_engine "a client package never includes an engine package")
