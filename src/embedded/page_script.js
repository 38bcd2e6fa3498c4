/* page script: INFO __ROZODI_ZUVA__ */
