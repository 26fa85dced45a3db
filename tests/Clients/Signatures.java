// Lists the signature algorithms that Java offers through the module, one a line. Takes the provider's configuration.
import java.security.Provider;
import java.security.Security;

public class Signatures {
    public static void main(String[] args) {
        Provider provider = Security.getProvider("SunPKCS11").configure(args[0]);
        for (Provider.Service service : provider.getServices())
            if (service.getType().equals("Signature"))
                System.out.println(service.getAlgorithm());
    }
}
