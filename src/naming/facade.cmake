# The naming facade: driver and balancer tables, cache, Naming, and every driver
# whose folder is present.
add_library(omra_naming balancer.cc container.cc driver_table.cc naming.cc)
target_link_libraries(omra_naming PUBLIC omra_naming_core omra_log)
foreach(driver consul zookeeper)
  target_link_libraries(omra_naming PUBLIC omra_naming_${driver})
endforeach()
if(TARGET omra_naming_etcd)
  target_link_libraries(omra_naming PUBLIC omra_naming_etcd)
  target_compile_definitions(omra_naming PRIVATE OMRA_NAMING_HAVE_ETCD=1)
endif()
