# db/ - the database layer: CDBU and its back ends (SQLite here, MySQL/MariaDB in mysql/, SQL
# Server in mssql/), failures and retries, the 67 tables and their rows, the schema, the
# configuration cache.
#
# The MySQL/MariaDB and SQL Server back ends live in their own folders and join hv_db.
file(GLOB HV_DB_MYSQL_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/support/source/db/mysql/*.cpp)
file(GLOB HV_DB_MSSQL_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/support/source/db/mssql/*.cpp)
if(HV_DB_MYSQL_SOURCES OR HV_DB_MSSQL_SOURCES)
  target_sources(hv_db PRIVATE ${HV_DB_MYSQL_SOURCES} ${HV_DB_MSSQL_SOURCES})
endif()
if(HV_DB_MYSQL_SOURCES)
  target_compile_definitions(hv_db PRIVATE HV_MYSQL_BACKEND_OPS=1)
  pkg_check_modules(MARIADB REQUIRED IMPORTED_TARGET libmariadb)
  target_link_libraries(hv_db PUBLIC PkgConfig::MARIADB)
endif()
if(HV_DB_MSSQL_SOURCES)
  target_compile_definitions(hv_db PRIVATE HV_MSSQL_BACKEND_OPS=1)
  find_library(SYBDB_LIBRARY sybdb REQUIRED)
  target_link_libraries(hv_db PUBLIC ${SYBDB_LIBRARY})
endif()
