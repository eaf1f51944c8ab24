# install rules and package configuration
